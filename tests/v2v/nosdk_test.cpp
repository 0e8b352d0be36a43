// The local parties of a VM-to-VM migration in a process whose SDK cannot be
// loaded: each stage ends with its code and "Failed to load Talvane SDK".
#include "QXPMigrateSerializersLocal.h"
#include "QXPSDK.h"

#include <QXL/QXLError.h>

#include <gtest/gtest.h>

#include <filesystem>
#include "../support/test_dirs.h"

namespace {

TEST(V2VWithoutSdk, EveryStageEndsWithItsCodeAndTheLoadText)
{
    // A fresh, empty folder as the search directory leaves the SDK nothing to load;
    // makeFreshFolder answers "" when the folder was made.
    const std::filesystem::path dir = qxptest::programStateFolder() / "no-sdk";
    ASSERT_EQ("", qxptest::makeFreshFolder(dir));
    QXP::SDK.setSearchDirectory(dir.string());

    boost::intrusive_ptr<QXP::QXPMigrateSerializerLocalPrototype> serializer(
        new QXP::QXPMigrateSerializerLocalPrototype(QXL::QXLAccessProviderSP()));
    // The parameters carry an eid, and the options a valid host and port, so only the SDK load can
    // fail the stage, which it does with 1320.
    boost::shared_ptr<QXL::QXLMigrateV2VSerializerParams> params(new QXL::QXLMigrateV2VSerializerParams);
    params->eid = QXL::QXLEID(1, 2);
    serializer->init(QXL::QXLConnectionInfoSP(), params);
    QXP::QXPV2VMigrateOptions options;
    options.host = "127.0.0.1";
    options.port = 64000;
    EXPECT_EQ(1320, serializer->migrateVm2Vm(options));
    EXPECT_EQ("Failed to load Talvane SDK", serializer->getRecord().text);

    boost::intrusive_ptr<QXP::QXPMigrateDeserializerLocalPrototype> deserializer(
        new QXP::QXPMigrateDeserializerLocalPrototype(QXL::QXLAccessProviderSP()));
    std::string session = "untouched";
    EXPECT_EQ(-1, deserializer->getSession(&session));
    EXPECT_EQ("Failed to load Talvane SDK", deserializer->getRecord().text);
    // The port set beforehand is overwritten with -1, and the record has the same load text as
    // after getSession.
    int port = 1234;
    EXPECT_EQ(-1, deserializer->getPort(&port));
    EXPECT_EQ(-1, port);
    EXPECT_EQ("Failed to load Talvane SDK", deserializer->getRecord().text);
    EXPECT_EQ(nullptr, deserializer->getAnswer());
    // None of the stages loaded the SDK as a side effect.
    EXPECT_FALSE(QXP::SDK.isLoaded());
}

}  // namespace
