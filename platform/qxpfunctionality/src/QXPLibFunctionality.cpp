/*
 * Instantiates the framework's functionality template for the QXP library type in this unit.
 */
#include <QXPFunctionality/QXPLibFunctionality.h>

template class QXL::QXLFunctionality<QXP::QXPLibFunctionality>;
