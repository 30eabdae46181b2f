// Application windows built from item tables, on QMainWindow, QMenu and QToolBar.
#include "app_window.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>

#include "stock_icons.h"

namespace {

// Turns tables of ui_item into a main window's menu bar and toolbar and into popup menus. Each
// command item is resolved by shown, becomes a QAction tagged with its handler, and calls that
// handler when triggered. Window entries carry their target from creation, while popup entries
// look theirs up on the menu, where popup_menu_attach leaves it. ui_set_sensitive later finds
// entries by the tag alone, so it needs no list of actions.
constexpr int toolbar_icon_size = 20;

// Dynamic properties of the popup menu itself, written by popup_menu_attach and read when an entry
// fires.
const char target_property[] = "pontil_popup_target";
const char data_property[] = "pontil_popup_data";
// Every command's handler, by which ui_set_sensitive finds its entries.
const char handler_property[] = "pontil_handler";

void mark_handler(QAction *action, ui_handler handler) {
  // Stored as an integer so that QVariant can compare two handlers by value.
  action->setProperty(handler_property, QVariant::fromValue(reinterpret_cast<quintptr>(handler)));
}

// The desktop's own entries, which a table names only by kind.
struct standard_entry {
  ui_kind kind;
  const char *label;
  const char *hint;
  const char *icon;
  QKeySequence::StandardKey shortcut;
};

// Labels use the tables' "_" because shown passes them through mnemonic_label too. UnknownKey
// yields an empty key sequence, so About has no shortcut.
const standard_entry standard_entries[] = {
    {ui_kind::exit_item, "E_xit", "Exit the program", "Quit", QKeySequence::Quit},
    {ui_kind::about_item, "_About...", "About this application", "About", QKeySequence::UnknownKey},
};

class app_window : public QMainWindow {
 public:
  app_window(ui_handler close_handler, void *close_data)
      : handler_(close_handler), data_(close_data) {}

 protected:
  // The handler runs first, with the window still open. It returns nothing and the event is
  // accepted afterwards, so it cannot veto the close.
  void closeEvent(QCloseEvent *event) override {
    if (handler_) handler_(this, data_);
    event->accept();
  }

 private:
  ui_handler handler_;
  void *data_;
};

// Mnemonic marks: the table's "_" becomes Qt's "&"; a literal "&" stays literal.
QString mnemonic_label(const char *label) {
  // "_Find & Replace" becomes "&Find && Replace". A null label gives an empty string.
  QString text;
  for (const QChar c : QString::fromUtf8(label ? label : "")) {
    if (c == u'&')
      text += QStringLiteral("&&");
    else if (c == u'_')
      text += u'&';
    else
      text += c;
  }
  return text;
}

// The item as it shows: a standard entry takes its label, hint, icon and key from the desktop.
struct shown_item {
  QString label;
  QString hint;
  QIcon icon;
  QKeySequence shortcut;
};

QIcon icon_named(const char *name) {
  QIcon icon;
  if (name) stock_icon(name, &icon);
  return icon;
}

// A standard kind overrides the item's own label, hint and icon; the handler still comes from the
// item, since callers read it there. Other kinds get no shortcut.
shown_item shown(const ui_item &item) {
  for (const standard_entry &entry : standard_entries)
    if (entry.kind == item.kind)
      return {mnemonic_label(entry.label), QString::fromUtf8(entry.hint), icon_named(entry.icon),
              QKeySequence(entry.shortcut)};
  return {mnemonic_label(item.label), QString::fromUtf8(item.hint ? item.hint : ""),
          icon_named(item.icon), QKeySequence()};
}

// An entry of the menu bar or the toolbar: its handler receives the window and no data.
QAction *command_action(const ui_item &item, QWidget *target, QObject *owner) {
  const shown_item look = shown(item);
  auto *action = new QAction(look.icon, look.label, owner);
  action->setShortcut(look.shortcut);
  // Copied out so that the lambda does not refer to the item, whose table may be gone by the time
  // the entry is triggered. The target is held as a bare pointer and must outlive the action; it
  // does here, as the menus and toolbar belong to the window.
  const ui_handler handler = item.handler;
  mark_handler(action, handler);
  QObject::connect(action, &QAction::triggered, action, [handler, target] {
    if (handler) handler(target, nullptr);
  });
  return action;
}

void fill_menu_with_hints(QMenu *menu, std::span<const ui_item> items, QWidget *target) {
  for (const ui_item &item : items) {
    if (item.kind == ui_kind::separator) {
      menu->addSeparator();
      continue;
    }
    // The menu is made the owner because QWidget::addAction does not take ownership.
    QAction *action = command_action(item, target, menu);
    // QMainWindow shows status tips in its status bar, so hints need app_create_appbar to have
    // supplied one.
    action->setStatusTip(shown(item).hint);
    menu->addAction(action);
  }
}

}  // namespace

QMainWindow *app_new(const char *app_name, const char *title, ui_handler close_handler,
                     void *close_data) {
  // Created without a parent, so the caller owns the window.
  auto *app = new app_window(close_handler, close_data);
  app->setObjectName(QString::fromUtf8(app_name));
  app->setWindowTitle(QString::fromUtf8(title));
  return app;
}

QStatusBar *app_create_appbar(QMainWindow *app) {
  auto *bar = new QStatusBar;
  bar->setSizeGripEnabled(true);
  app->setStatusBar(bar);
  return bar;
}

// The window takes ownership of contents and deletes any earlier central widget.
void app_set_contents(QMainWindow *app, QWidget *contents) { app->setCentralWidget(contents); }

void app_create_menus(QMainWindow *app, std::span<const ui_item> menus) {
  for (const ui_item &tree : menus) {
    // Each top-level item becomes a menu whatever its kind; only its label and subtree are used.
    QMenu *menu = app->menuBar()->addMenu(mnemonic_label(tree.label));
    fill_menu_with_hints(menu, tree.subtree, app);
  }
}

QToolBar *app_create_toolbar(QMainWindow *app, std::span<const ui_item> items) {
  QToolBar *toolbar = app->addToolBar(QString());
  toolbar->setObjectName(QStringLiteral("toolbar"));
  toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  // One slot size for every picture, so the labels line up whatever size each icon has.
  toolbar->setIconSize(QSize(toolbar_icon_size, toolbar_icon_size));
  for (const ui_item &item : items) {
    if (item.kind == ui_kind::separator) {
      toolbar->addSeparator();
      continue;
    }
    QAction *action = command_action(item, app, toolbar);
    // Toolbar labels carry no mnemonics.
    action->setIconText(QString::fromUtf8(item.label));
    // An empty hint leaves Qt's default tooltip, derived from the action's text.
    action->setToolTip(shown(item).hint);
    toolbar->addAction(action);
  }
  return toolbar;
}

QMenu *popup_menu_new(std::span<const ui_item> items) {
  auto *popup = new QMenu;
  for (const ui_item &item : items) {
    if (item.kind == ui_kind::separator) {
      popup->addSeparator();
      continue;
    }
    // Only the icon and label are used: popup entries show no hint and register no shortcut.
    const shown_item look = shown(item);
    QAction *action = popup->addAction(look.icon, look.label);
    const ui_handler handler = item.handler;
    mark_handler(action, handler);
    // The target and data are the attachment's, which may come after the menu.
    QObject::connect(action, &QAction::triggered, popup, [popup, handler] {
      // Before any attachment both properties are unset, so the handler would receive two nulls.
      auto *target = qobject_cast<QWidget *>(popup->property(target_property).value<QObject *>());
      if (handler) handler(target, popup->property(data_property).value<void *>());
    });
  }
  return popup;
}

// Call it once per popup: the menu holds a single target and data, while each call adds another
// connection.
void popup_menu_attach(QMenu *popup, QWidget *widget, void *data) {
  popup->setProperty(target_property, QVariant::fromValue<QObject *>(widget));
  popup->setProperty(data_property, QVariant::fromValue<void *>(data));
  // Goes with the widget; stays a popup window of its own.
  popup->setParent(widget, popup->windowFlags());
  // Qt emits customContextMenuRequested only under this policy.
  widget->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(widget, &QWidget::customContextMenuRequested, popup,
                   [popup, widget](const QPoint &pos) {
                     // A scroll area reports the position in its viewport's coordinates. With a
                     // 2-pixel frame, mapping from the widget itself would open the menu 2 pixels
                     // too far up and left.
                     auto *area = qobject_cast<QAbstractScrollArea *>(widget);
                     QWidget *origin = area ? area->viewport() : widget;
                     popup->popup(origin->mapToGlobal(pos));
                   });
}

void ui_set_sensitive(QWidget *root, ui_handler handler, bool sensitive) {
  const QVariant wanted = QVariant::fromValue(reinterpret_cast<quintptr>(handler));
  // The search is recursive, so from a window it reaches actions owned by its menus and toolbar.
  for (QAction *action : root->findChildren<QAction *>())
    if (action->property(handler_property) == wanted) action->setEnabled(sensitive);
  // Catches actions added to root but owned by another object; setting one twice does no harm.
  for (QAction *action : root->actions())
    if (action->property(handler_property) == wanted) action->setEnabled(sensitive);
}
