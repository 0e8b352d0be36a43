// Internals of reading a VM into an environment configuration that the
// library's own sources and its tests share; not part of the library's
// interface to other deliverables.
#pragma once

#include "QXPEnvConfigRead.h"

#include <QXL/QXLVocabulary.h>

#include <string>

namespace QXP {
namespace EnvRead {

// The vocabulary and category the guest systems are read from.
extern const char* const kVocabulary;       // "QXPBasicFunctionality"
extern const char* const kGuestOSCategory;  // "guest_os_type"

// The guest-OS table as one vocabulary gives it (what guestOSTypes() builds
// once from the plug-in's vocabulary).
GuestOSTypes readGuestOSTypes(const QXL::QXLVocMap& vocabulary);

// x with n decimals, rounded half up: "<integer part>.<fraction>", the
// fraction not padded with zeros (formatFixed(64, 1) is "64.0").
std::string formatFixed(double x, int n);

}  // namespace EnvRead
}  // namespace QXP
