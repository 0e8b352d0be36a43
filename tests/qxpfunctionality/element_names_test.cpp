// Names of message elements in their places, as qxlctl prints them beside the
// ids: one id names different things in the record, its status, its
// configuration and the message; where the vocabulary says nothing, no name.
#include <QXPFunctionality/QXPElementNames.h>

#include <gtest/gtest.h>

namespace {

TEST(ElementNames, AnIdIsNamedAfterItsPlace) {
    const struct {
        std::vector<int> path;
        const char* name;  // null: not named
    } cases[] = {
        {{1866}, "eid"},
        {{1624}, "env"},
        {{1624, 1}, "eid"},
        {{1624, 2}, "config"},
        {{1624, 3}, "status"},
        {{1624, 3, 1}, "status"},
        {{1624, 3, 2}, "transition"},
        {{1624, 2, 1500}, "name"},
        {{1624, 2, 4116}, "memory_size"},
        {{1624, 2, 4170}, "home_path"},
        {{1185, 1558}, "search_domain"},
        {{1185, 1520}, "disabled"},
        {{1}, nullptr},                // a record part outside a record
        {{1500}, nullptr},             // a configuration element outside a configuration
        {{1624, 2, 1505, 1}, nullptr}, // inside a part the vocabulary does not describe
        {{1023, 1}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        std::string where;
        for (int id : c.path)
            where += "/" + std::to_string(id);
        const char* name = QXP::elementName(c.path);
        if (c.name == nullptr)
            EXPECT_EQ(nullptr, name) << where;
        else
            EXPECT_STREQ(c.name, name) << where;
    }
}

TEST(ElementNames, StatusAndTransitionCodesHaveWords) {
    const struct {
        std::vector<int> path;
        const char* value;
        const char* word;
    } cases[] = {
        {{1624, 3, 1}, "3", "stopped"},    {{1624, 3, 1}, "6", "running"},
        {{1624, 3, 1}, "10", "paused"},    {{1624, 3, 1}, "5", "suspended"},
        {{1624, 3, 2}, "4", "starting"},   {{1624, 3, 2}, "0", "none"},
        {{1624, 3, 1}, "7", ""},           {{1624, 3, 1}, "x", ""},
        {{1624, 2, 4116}, "3", ""},        {{1866}, "6", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.word, QXP::elementValueName(c.path, c.value)) << c.value;
}

}  // namespace
