// The text request dialog: asks for one line of text and hands the answer to a handler.
// Part of the platform layer over Qt.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QObject;
class QWidget;

// Receives the typed text, or nullptr when the user cancelled, and the caller's data.
using request_reply_handler = void (*)(const char *text, void *data);

// Reads the answer on OK: nullptr lets it go to the reply handler and closes the request; a
// text is shown in the request, which stays open with what was typed.
using request_check = std::function<const char *(const char *text)>;

// Opens a request on the window parent and returns at once; several may be open together.
// The entry takes at most max_length characters and as many bytes of UTF-8 (0: no limit),
// as the kernel counts a name. The reply reaches handler exactly once, when the user answers
// (and check lets the answer go) or cancels. When owner is given and is destroyed first, the
// request closes and the handler is never called, so a reply cannot reach data that the
// owner's holder has freed.
QWidget *request_dialog(QWidget *parent, const char *prompt, const char *initial_text,
                        int max_length, bool hidden_input, request_reply_handler handler,
                        void *data, QObject *owner = nullptr, request_check check = {});

// The same request offering choices in a list beside what can be typed (UTF-8 names), at most
// max_bytes bytes of UTF-8 (0: no limit), starting empty.
QWidget *request_choice_dialog(QWidget *parent, const char *prompt,
                               const std::vector<std::string> &choices, int max_bytes,
                               request_reply_handler handler, void *data, QObject *owner = nullptr,
                               request_check check = {});

// A request for a line of text and one of a list of choices (UTF-8), each under its label.
// The choices take no typing; the first is chosen unless initial_choice names another.
struct text_and_choice_request {
  const char *prompt;
  const char *text_label;
  std::string initial_text;
  int max_length;  // characters, 0: no limit
  const char *choice_label;
  std::vector<std::string> choices;
  std::string initial_choice;
  // Reads the answer on OK: "" lets it go to reply and closes the request; any other text is
  // shown in the request, which stays open with what was typed.
  std::function<std::string(const std::string &text, const std::string &choice)> check;
  // Gets the answer that check let go, once; Cancel, Escape and closing give no reply.
  std::function<void(const std::string &text, const std::string &choice)> reply;
};

// Opens the request on the window parent and returns at once. When owner is given and is
// destroyed first, the request closes and neither check nor reply runs again.
QWidget *request_text_and_choice(QWidget *parent, text_and_choice_request request,
                                 QObject *owner = nullptr);
