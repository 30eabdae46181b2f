// The question before a change that cannot be taken back: a yes with the change's own words,
// and Cancel.
// Part of the platform layer over Qt.
#pragma once

#include <functional>

class QObject;
class QWidget;

// Asks question on the window parent and returns at once, without waiting. The button
// act_label (such as "Delete") runs act; Cancel, Escape and closing the window do nothing.
// Cancel is the default button, so that Enter never acts by mistake. When owner is given and
// goes first, the question closes unanswered and act never runs.
QWidget *question_dialog(QWidget *parent, const char *question, const char *act_label,
                         std::function<void()> act, QObject *owner = nullptr);
