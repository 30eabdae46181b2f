// The About box: program name, version, copyright, authors and comments, not waited for.
// Part of the platform layer over Qt.
#pragma once

#include <span>

class QWidget;

// Opens a new About box of its own and returns it; it goes when the user closes it.
QWidget *about_new(const char *title, const char *version, const char *copyright,
                   std::span<const char *const> authors, const char *comments);
