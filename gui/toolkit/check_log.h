// Failed-check log: a function that meets a bad argument logs one critical line and returns.
// Part of the platform layer over Qt.
#pragma once

// Logs "file F: line L (FUNC): assertion `EXPR' failed." as a critical message.
void pontil_log_failed_check(const char *file, int line, const char *function,
                             const char *expression);

#define pontil_return_if_fail(expr)                                 \
  do {                                                              \
    if (!(expr)) {                                                  \
      pontil_log_failed_check(__FILE__, __LINE__, __func__, #expr); \
      return;                                                       \
    }                                                               \
  } while (0)

#define pontil_return_val_if_fail(expr, val)                        \
  do {                                                              \
    if (!(expr)) {                                                  \
      pontil_log_failed_check(__FILE__, __LINE__, __func__, #expr); \
      return (val);                                                 \
    }                                                               \
  } while (0)
