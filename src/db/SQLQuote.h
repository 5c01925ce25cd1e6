// SQL text helpers: values from outside go into statements only as quoted
// literals, so no value can change what a statement does.
#pragma once

#include <string>

// `value` as an SQL string literal: in single quotes, every quote doubled.
// A statement holding a NUL byte is refused by SQLdb::Exec and Query.
std::string SQLQuote(const std::string& value);

// `value` as an SQL string literal: cut at the first NUL, single quotes
// doubled, enclosed in single quotes.
std::string SqlLiteral(const std::string& value);

// `value` as the pattern of a prefix LIKE: "%", "_" and "\" escaped with
// "\", "%" appended, as a literal; use with ESCAPE '\'.
std::string SqlPrefixPattern(const std::string& value);
