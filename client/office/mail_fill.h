// How the web-mail window logs in: which page may be filled, which field gets the user name
// (FillNamedField), and the script that fills and sends the page's login form through its DOM.
//
// Pure functions; any thread.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace mirelo::client {

// The page text FillNamedField searches: the body's outer HTML without "&nbsp;" and spaces.
QString mailSearchablePageText(const QString& bodyOuterHtml);
// Pages whose body's outer HTML is shorter than this are not filled yet (a later load tries again).
inline constexpr int kMailMinimumBodyLength = 10;

// FillNamedField's choice for the page text and the comma-separated field-name list: the name or
// id of the element that gets the user name, or nothing when no entry names one. An entry "@x"
// names x whatever the page holds (and ends the search, even when x is empty); any other entry is
// looked up in the page text and names the value of the next "name=" after it. A quoted value ends
// at its closing quote; an unquoted one runs to the end of its tag.
std::optional<QString> mailNamedField(const QString& pageText, const QString& fieldNames);

// Whether a loaded page may be filled with the POP3 login: its host is the host of the configured
// web-mail address (a scheme-less address reads as http). Nothing else in the URL counts.
bool isWebMailPage(const QUrl& page, const QString& webMailAddress);
// The configured address as the browser opens it (a scheme-less address reads as http).
QUrl webMailUrl(const QString& webMailAddress);

// The script that fills the page (the named element, empty text fields, every password field),
// clicks its first submit input or else submits its first form, and returns "clicked",
// "submitted" or "none". The texts travel as JSON string literals, never as script text.
QString mailFillScript(const std::optional<QString>& fieldName, const QString& user, const QString& password);

}  // namespace mirelo::client
