// The text request dialog: asks for one line of text and hands the answer to a handler.
// Part of this project's own platform layer over Qt: every name here is local, free to rename.
#pragma once

#include <string>
#include <vector>

class QObject;
class QWidget;

// Receives the typed text, or nullptr when the user cancelled, and the caller's data.
using request_reply_handler = void (*)(const char *text, void *data);

// Opens a request on the window parent and returns at once; several may be open together.
// The reply reaches handler exactly once, when the user answers or cancels. When owner is
// given and is destroyed first, the request closes and the handler is never called, so a
// reply cannot reach data that the owner's holder has freed.
QWidget *request_dialog(QWidget *parent, const char *prompt, const char *initial_text,
                        int max_length, bool hidden_input, request_reply_handler handler,
                        void *data, QObject *owner = nullptr);

// The same request offering choices in a list beside what can be typed (UTF-8 names), at most
// max_bytes bytes of UTF-8 (0: no limit), starting empty.
QWidget *request_choice_dialog(QWidget *parent, const char *prompt,
                               const std::vector<std::string> &choices, int max_bytes,
                               request_reply_handler handler, void *data, QObject *owner = nullptr);
