// Failed-check log: critical lines for the log only, never shown to the user.
#include "check_log.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(pontil_checks, "pontil.checks")

void pontil_log_failed_check(const char *file, int line, const char *function,
                             const char *expression) {
  qCCritical(pontil_checks, "file %s: line %d (%s): assertion `%s' failed.", file, line, function,
             expression);
}
