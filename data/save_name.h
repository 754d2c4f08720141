// The name a save dialog's file type gives a file: plain text work, so the
// dialogs' glue only calls it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The extension of the last name in path, with its dot, in lower case (ASCII);
// empty when the name has none. A name's leading dot (".csv") starts no
// extension.
std::string NameExtension(std::string_view path);

// path with the extension ext (".csv") in place of its own when its own is one
// of replaced (compared as NameExtension gives it; "" stands for none);
// otherwise path unchanged.
std::string WithTypeExtension(std::string_view path, std::string_view ext, std::initializer_list<std::string_view> replaced);
