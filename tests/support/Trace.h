#pragma once

#include <QStringList>

// One ordered record of what the doubles saw ("write set str1", "pause 100"), so a test can
// check the interleaving of writes and pauses.
struct Trace {
    QStringList events;
};
