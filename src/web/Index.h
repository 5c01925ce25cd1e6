// The index page of the web administration.
#pragma once

#include <string>

// The whole page: the entries a user of these rights may open.
std::string IndexPage(const std::string& userName, int rights);
