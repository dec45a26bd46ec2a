#pragma once

#include <QtGlobal>

// The count on the application's launcher entry (the dock badge). Linux docks read it from
// the launcher-entry signal on the session bus; without a session bus nothing is sent.
void set_application_badge_number(qint64 number);

// The last number set, for tests; 0 before any.
[[nodiscard]] qint64 application_badge_number();
