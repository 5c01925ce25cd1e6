// The user pages of the web administration (administrators only): the
// query form, its answer (a paged table or the result of adding a user),
// the Edit and Delete actions on ticked users, and the saving of an edit.
#pragma once

#include <string>

#include "web/WebText.h"

std::string UserQueryPage(int rights);
// A fragment for the result element of the query form.
std::string DisplayUsers(const WebParams& params, int rights);
// The action is the last parameter's name; throws std::invalid_argument
// when there is no parameter.
std::string FormUsers(const WebParams& params, int rights);
// The action is the last parameter's value; throws std::invalid_argument
// when there is no parameter.
std::string EditUsers(const WebParams& params, int rights);
