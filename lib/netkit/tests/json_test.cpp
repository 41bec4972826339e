// JSON getters: paths, types and bounded outputs; hostile documents (deep, large, trailing bytes); escaping.
#include <gtest/gtest.h>

#include <netkit/json.h>

#include <cstring>
#include <string>

namespace {

// Holds one value of each JSON type, nested arrays, an empty object, escapes and a number too
// large for int64.
constexpr const char* kDoc = R"({"application_name":"clock","priority":50,"enable":true,"ratio":-2.5,
"a":{"b":[10,{"c":"deep"},[1,2,3]],"empty":{}},"text":"q\"uote\\ \u00e4\n","big":1e300,"nul":null})";

TEST(Json, GettersFollowPathsToTypedValues) {
    // Lengths are passed explicitly; the terminator is not part of the document.
    const size_t len = std::strlen(kDoc);
    double num = 0;
    EXPECT_EQ(mg_json_get_num(kDoc, len, "$.priority", &num), MgJsonOk);
    EXPECT_EQ(num, 50);
    EXPECT_EQ(mg_json_get_num(kDoc, len, "$.ratio", &num), MgJsonOk);
    EXPECT_EQ(num, -2.5);
    // Paths start at $ and take .name for members and [n] for zero-based indexes: $.a.b[2][1] is
    // the second element of [1,2,3], which is 2.
    EXPECT_EQ(mg_json_get_num(kDoc, len, "$.a.b[0]", &num), MgJsonOk);
    EXPECT_EQ(num, 10);
    EXPECT_EQ(mg_json_get_num(kDoc, len, "$.a.b[2][1]", &num), MgJsonOk);
    EXPECT_EQ(num, 2);
    int64_t whole = 0;
    EXPECT_EQ(mg_json_get_long(kDoc, len, "$.priority", &whole), MgJsonOk);
    EXPECT_EQ(whole, 50);
    // -2.5 is not whole and 1e300 exceeds int64, so both are out of range for the integer getter.
    EXPECT_EQ(mg_json_get_long(kDoc, len, "$.ratio", &whole), MgJsonOutOfRange);
    EXPECT_EQ(mg_json_get_long(kDoc, len, "$.big", &whole), MgJsonOutOfRange);
    bool flag = false;
    EXPECT_EQ(mg_json_get_bool(kDoc, len, "$.enable", &flag), MgJsonOk);
    EXPECT_TRUE(flag);
    char text[32];
    size_t text_len = 0;
    EXPECT_EQ(mg_json_get_str(kDoc, len, "$.application_name", text, sizeof(text), &text_len), MgJsonOk);
    EXPECT_STREQ(text, "clock");
    // The length excludes the terminator.
    EXPECT_EQ(text_len, 5u);
    EXPECT_EQ(mg_json_get_str(kDoc, len, "$.a.b[1].c", text, sizeof(text), nullptr), MgJsonOk);
    EXPECT_STREQ(text, "deep");
    EXPECT_EQ(mg_json_get_str(kDoc, len, "$.text", text, sizeof(text), nullptr), MgJsonOk);
    EXPECT_STREQ(text, "q\"uote\\ \xC3\xA4\n");
    char obj[64];
    // The object getter copies the raw text of an array or object.
    EXPECT_EQ(mg_json_get_obj(kDoc, len, "$.a.b[2]", obj, sizeof(obj), nullptr), MgJsonOk);
    EXPECT_STREQ(obj, "[1,2,3]");
    EXPECT_EQ(mg_json_get_obj(kDoc, len, "$.a.empty", obj, sizeof(obj), nullptr), MgJsonOk);
    EXPECT_STREQ(obj, "{}");
}

// Each path comes with the status expected from the number getter and from the string getter.
// Absent members, indexes past the end and members of non-objects are NotFound. A present value of
// another type is WrongType, and malformed paths are BadPath for both.
TEST(Json, MissingWrongTypeAndBadPathsAreTold) {
    const size_t len = std::strlen(kDoc);
    const struct {
        const char* path;
        MgJsonStatus num;
        MgJsonStatus str;
    } cases[] = {
        {"$.missing", MgJsonNotFound, MgJsonNotFound},
        {"$.a.b[9]", MgJsonNotFound, MgJsonNotFound},
        {"$.priority.x", MgJsonNotFound, MgJsonNotFound},
        {"$.a[0]", MgJsonNotFound, MgJsonNotFound},
        {"$.enable", MgJsonWrongType, MgJsonWrongType},
        {"$.nul", MgJsonWrongType, MgJsonWrongType},
        {"$.application_name", MgJsonWrongType, MgJsonOk},
        {"$", MgJsonWrongType, MgJsonWrongType},
        {"priority", MgJsonBadPath, MgJsonBadPath},
        {"$.", MgJsonBadPath, MgJsonBadPath},
        {"$.a.b[", MgJsonBadPath, MgJsonBadPath},
        {"$.a.b[x]", MgJsonBadPath, MgJsonBadPath},
        {"$.a.b[1", MgJsonBadPath, MgJsonBadPath},
        {"$.a.b[99999999999999999999]", MgJsonBadPath, MgJsonBadPath},
        {"$x", MgJsonBadPath, MgJsonBadPath},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.path);
        double num = 0;
        EXPECT_EQ(mg_json_get_num(kDoc, len, c.path, &num), c.num);
        // Prefilled so that a failing call is seen to clear the output to an empty string.
        char text[32] = "untouched";
        const MgJsonStatus s = mg_json_get_str(kDoc, len, c.path, text, sizeof(text), nullptr);
        EXPECT_EQ(s, c.str);
        if(s != MgJsonOk) {
            EXPECT_STREQ(text, "");
        }
    }
}

TEST(Json, OutputsStayWithinTheirRoom) {
    const char doc[] = R"({"s":"0123456789","o":{"k":"0123456789"}})";
    char out[16];
    // Filling with X shows which bytes a call writes.
    std::memset(out, 'X', sizeof(out));
    // Ten characters and the terminator need 11 bytes.
    EXPECT_EQ(mg_json_get_str(doc, sizeof(doc) - 1, "$.s", out, 10, nullptr), MgJsonTooLong);
    EXPECT_STREQ(out, "");
    // On failure only the first byte, the terminator, is written.
    EXPECT_EQ(out[1], 'X');
    EXPECT_EQ(mg_json_get_str(doc, sizeof(doc) - 1, "$.s", out, 11, nullptr), MgJsonOk);
    EXPECT_STREQ(out, "0123456789");
    std::memset(out, 'X', sizeof(out));
    // The object text {"k":"0123456789"} is 18 characters, too long for 12 bytes.
    EXPECT_EQ(mg_json_get_obj(doc, sizeof(doc) - 1, "$.o", out, 12, nullptr), MgJsonTooLong);
    EXPECT_STREQ(out, "");
    // Nothing is written at or past the given room.
    EXPECT_EQ(out[12], 'X');
    char zero_room[1] = {'X'};
    // With no room at all, not even a terminator is written.
    EXPECT_EQ(mg_json_get_str(doc, sizeof(doc) - 1, "$.s", zero_room, 0, nullptr), MgJsonTooLong);
    EXPECT_EQ(zero_room[0], 'X');
}

TEST(Json, HostileDocumentsAreRefused) {
    // One level past MG_JSON_MAX_DEPTH is refused, while the limit itself still parses.
    std::string deep(MG_JSON_MAX_DEPTH + 1, '[');
    deep += std::string(MG_JSON_MAX_DEPTH + 1, ']');
    std::string just_deep_enough(MG_JSON_MAX_DEPTH, '[');
    just_deep_enough += std::string(MG_JSON_MAX_DEPTH, ']');
    // Brackets inside a string are text, not nesting.
    std::string brackets_in_string = "{\"s\":\"" + std::string(1000, '[') + "\",\"n\":1}";
    // The string alone is MG_JSON_MAX_SIZE bytes, so the whole document exceeds the size limit.
    std::string large = "{\"s\":\"" + std::string(MG_JSON_MAX_SIZE, 'a') + "\"}";
    const struct {
        const char* what;
        std::string doc;
        MgJsonStatus status;
    } cases[] = {
        {"nested too deep", deep, MgJsonInvalid},
        {"nested to the limit", just_deep_enough, MgJsonWrongType},
        {"brackets inside a string", brackets_in_string, MgJsonOk},
        {"larger than allowed", large, MgJsonInvalid},
        {"trailing bytes", "{\"n\":1} x", MgJsonInvalid},
        {"cut short", "{\"n\":1", MgJsonInvalid},
        {"empty", "", MgJsonInvalid},
        {"trailing white space", "{\"n\":1} \r\n", MgJsonOk},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        double num = 0;
        // Array documents are asked for the root and the others for $.n; for the empty document
        // c.doc[0] is the terminating null, so it gets $.n.
        const char* path = c.doc[0] == '[' ? "$" : "$.n";
        EXPECT_EQ(mg_json_get_num(c.doc.data(), c.doc.size(), path, &num), c.status);
    }
    // Not zero-terminated: only len bytes are read.
    const char unterminated[] = {'{', '"', 'n', '"', ':', '7', '}', '9', '9'};
    int64_t n = 0;
    // A len of 7 covers {"n":7} exactly; counting the 99 as well would make them trailing bytes.
    EXPECT_EQ(mg_json_get_long(unterminated, 7, "$.n", &n), MgJsonOk);
    EXPECT_EQ(n, 7);
}

TEST(Json, EscapingWritesWholeEscapesAndReportsTheLengthNeeded) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\\u007f"},
        {std::string("nul\0end", 7), "nul\\u0000end"},
        {"\xC3\xA4", "\xC3\xA4"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.out);
        char out[64];
        // The return value is the escaped length, here the same as strlen of the expected text.
        EXPECT_EQ(mg_json_escape(c.in.data(), c.in.size(), out, sizeof(out)), std::strlen(c.out));
        EXPECT_STREQ(out, c.out);
    }
    // Room for "ab\" only: the escape is left out whole, and nothing after it is written.
    char small[4];
    // "ab\"c" escapes to 5 bytes, but 4 bytes of room hold only 3 characters and the terminator.
    // The two-byte escape would need positions 2 and 3, so output stops at "ab", while 5 is still
    // returned.
    EXPECT_EQ(mg_json_escape("ab\"c", 4, small, sizeof(small)), 5u);
    EXPECT_STREQ(small, "ab");
}

} // namespace
