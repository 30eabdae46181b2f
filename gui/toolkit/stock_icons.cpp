// Stock icons from the desktop's theme, with the program's own pictures as fallback.
#include "stock_icons.h"

#include <cstring>
#include <iterator>

#include <QIcon>
#include <QPixmap>
#include <QPushButton>

namespace {

struct stock_entry {
  const char *name;
  const char *theme_name;  // name in the freedesktop icon theme
  const char *fallback;    // shipped picture
};

const stock_entry stock_table[] = {
    {"Add", "list-add", ":/pontil/icons/add.xpm"},
    {"Remove", "list-remove", ":/pontil/icons/remove.xpm"},
    {"Properties", "document-properties", ":/pontil/icons/properties.xpm"},
    {"Refresh", "view-refresh", ":/pontil/icons/refresh.xpm"},
    {"Close", "window-close", ":/pontil/icons/close.xpm"},
    {"Quit", "application-exit", ":/pontil/icons/quit.xpm"},
    {"About", "help-about", ":/pontil/icons/about.xpm"},
};

// Two bridges stacked, each with a row of port lights (red and green) over a black line.
// clang-format off
const char *const stack_xpm[] = {
    "20 20 4 1",
    "  c None",
    ". c #000000",
    "r c #EF2323",
    "g c #35EA25",
    "                    ",
    "  ................  ",
    "  .              .  ",
    "  .              .  ",
    "  . rgggrrrrgrrg .  ",
    "  .              .  ",
    "  . ............ .  ",
    "  .              .  ",
    "  ................  ",
    "                    ",
    "                    ",
    "  ................  ",
    "  .              .  ",
    "  .              .  ",
    "  . rrrrgggggrrg .  ",
    "  .              .  ",
    "  . ............ .  ",
    "  .              .  ",
    "  ................  ",
    "                    ",
};
// clang-format on

const stock_entry *find_stock(const char *name) {
  for (const stock_entry &entry : stock_table)
    if (std::strcmp(entry.name, name) == 0) return &entry;
  return nullptr;
}

}  // namespace

// Resources of a static library are linked in only when something names them.
static void load_stock_pictures() { Q_INIT_RESOURCE(stock_icons); }

bool stock_icon(const char *name, QIcon *icon) {
  static const bool loaded = (load_stock_pictures(), true);
  (void)loaded;
  if (name && std::strcmp(name, "Stack") == 0) {
    stack_icon(icon);
    return true;
  }
  const stock_entry *entry = name ? find_stock(name) : nullptr;
  if (!entry) {
    *icon = QIcon();
    return false;
  }
  *icon = QIcon::fromTheme(QString::fromLatin1(entry->theme_name),
                           QIcon(QString::fromLatin1(entry->fallback)));
  return true;
}

void stack_icon(QIcon *icon) {
  static const QPixmap picture(stack_xpm);
  *icon = QIcon(picture);
}

QPushButton *stock_button_new(const char *icon, const char *text, int icon_size) {
  QIcon picture;
  stock_icon(icon, &picture);
  auto *button = new QPushButton(picture, QString::fromUtf8(text));
  button->setIconSize(QSize(icon_size, icon_size));
  return button;
}
