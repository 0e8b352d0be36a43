// The message writers (QXLWriterTemplates.h, QXLReaderTemplates.h) with the
// iterator they work on.
#pragma once

#include <QXL/QXLMessageIterator.h>
