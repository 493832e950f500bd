// The tests' precompiled headers: the common ones, all of QtCore (QtTest includes it whole) and
// the parts of QtTest that do not depend on which Qt modules a test links.
#include "core.h"

#include <QtCore/QtCore>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtestcase.h>
