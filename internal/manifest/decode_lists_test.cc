// Parse: the lists of the document (files, remove), decoded element over element and bounded
// by the document's size however small their elements are.
#include "internal/manifest/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/manifest/test_helpers.h"

namespace manifest {
namespace {

using namespace mtest;

// Long lists decoded over earlier ones keep the element-over-element rule: the list is sized
// ahead once a few entries are read, which must change nothing of what it holds.
TEST(Parse, LongFileListsDecodeOverEarlierOnes) {
  // Each path carries its own index, so an entry that ends up in the wrong slot shows as a path
  // that does not match its position.
  auto pathOf = [](size_t i) { return base::Format("f%zu", i); };
  auto entries = [&pathOf](size_t from, size_t to, const std::string& extra) {
    std::vector<std::string> out;
    // `extra` goes inside the entry's object after its other members, so it starts with a comma. A
    // size given there is a repeated key and wins over the one the helper writes.
    for (size_t i = from; i < to; ++i) out.push_back(fileEntry(pathOf(i), "all", extra));
    return out;
  };
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
  };
  // A hundred entries pass the 32 after which decodeList reserves room, and the reservation needs
  // the list to be as long as the elements read so far. It therefore happens while this first list
  // is read; at element 32 of the second list 100 entries are already held, so no sampling takes
  // place there.
  const std::string first = list(entries(0, 100, ""));
  struct Case {
    const char* name;
    std::string second;  // the later "files" value
    size_t want_size;
  } cases[] = {
      // 100 partial elements over the earlier 100, then 50 new complete ones.
      {"longer", list([&] {
         // These elements give a size and nothing more. The path and digest that validation asks
         // for can come only from the first list's element of the same index, while elements 100
         // to 149 have nothing beneath them and must be complete.
         std::vector<std::string> v(100, R"({"size": 7})");
         for (const std::string& e : entries(100, 150, R"(, "size": 7)")) v.push_back(e);
         return v;
       }()),
       150},
      {"shorter", list(std::vector<std::string>(40, R"({"size": 7})")), 40},
      {"nulls", list(std::vector<std::string>(100, "null")), 100},
  };
  for (const Case& c : cases) {
    auto m = Parse(R"({"format": 1, "version": "1", "files": )" + first + R"(, "files": )" +
                   c.second + "}");
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
    // The list takes the length of the later array: 40 elements cut the earlier 100 down to 40.
    ASSERT_EQ(m->Files.size(), c.want_size) << c.name;
    for (size_t i = 0; i < m->Files.size(); ++i) {
      EXPECT_EQ(m->Files[i].Path, pathOf(i)) << c.name << " " << i;
      EXPECT_EQ(m->Files[i].SHA256, kDigest) << c.name << " " << i;
      // A null element leaves the whole entry alone, so the size of 1 from the first list remains;
      // in the other cases each element sets 7.
      EXPECT_EQ(m->Files[i].Size, std::string(c.name) == "nulls" ? 1 : 7) << c.name << " " << i;
    }
  }
}

// A long list of tiny elements keeps only as many entries as could pass validation; the result
// is still exactly that of the whole list.
TEST(Parse, LongListsOfTinyElementsGiveTheSameResults) {
  // n elements made by element(i), separated by commas.
  auto many = [](size_t n, const std::function<std::string(size_t)>& element) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      out.append(element(i));
    }
    return out;
  };
  // 5000 elements of two bytes and their commas take 14999 bytes. With the text around them, the
  // first case's document has 15041 bytes, so keptEntries gives 15041 / 75 + 1 = 201 entries held,
  // and the other 4799 are decoded into a throwaway record.
  const std::string empties = many(5000, [](size_t) { return "{}"; });
  const std::string head = R"({"format": 1, "version": "1", )";
  const std::string valid = fileEntry("a", "all") + "," + fileEntry("b", "all");
  struct Case {
    const char* name;
    std::string document;
    std::string want;  // empty: accepted
  } cases[] = {
      {"first entry fails", head + R"("files": [)" + empties + "]}", R"(file "": empty path)"},
      {"later shorter list of valid entries",
       head + R"("files": [)" + empties + R"(], "files": [)" + valid + "]}", ""},
      {"later list overlays the kept entries",
       head + R"("files": [)" + empties + R"(], "FILES": [{"path": "x"}, {"path": "y"}]} )",
       R"(file "x": bad sha256)"},
      {"a mismatch past the kept entries",
       head + R"("files": [)" + empties + R"(, {"size": "1"}]})",
       R"(manifest json: json: cannot unmarshal string into field "files.size" of type int64)"},
      {"valid entries first",
       head + R"("files": [)" + valid + "," + many(5000, [](size_t) { return "null"; }) + "]}",
       R"(file "": empty path)"},
      {"many empty builds",
       head + R"("launcher": {"builds": {)" +
           many(5000, [](size_t i) { return base::Format(R"("p%zu": {})", i); }) + "}}}",
       "launcher build "},
  };
  // The size mismatch in the element after the 5000 empty ones must still be reported, although
  // that element is far past the entries kept. The builds case exercises the separate bound of
  // decodeBuilds, which works with 33 bytes instead of 75.
  for (const Case& c : cases) {
    auto m = Parse(c.document);
    if (c.want.empty()) {
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      // Two entries and no error mean that the later array both shortened the list and replaced
      // the earlier report of left-out entries; had that report stayed set, Parse would have
      // failed.
      ASSERT_EQ(m->Files.size(), 2u) << c.name;
      EXPECT_EQ(m->Files[1].Path, "b") << c.name;
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.name;
    // Only the start of the message is compared, which lets the builds case leave open which build
    // is named.
    EXPECT_EQ(m.error().message().substr(0, c.want.size()), c.want) << c.name;
  }
}

// ---- The "remove" member ----------------------------------------------------------------------

std::string removalEntry(const std::string& path, const std::string& digest = kDigest) {
  return R"({"path": ")" + path + R"(", "sha256": ")" + digest + R"("})";
}

// The elements as one JSON array.
std::string listOf(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) out.append(i ? ", " : "").append(elements[i]);
  return out + "]";
}

// The value is pasted in unquoted, so a case can pass null or a string as well as an array. The
// one file entry is valid, which leaves the removals as the part that can fail.
std::string removeDoc(const std::string& list) {
  return R"({"format": 1, "version": "1", "files": [)" + fileEntry("a", "all") +
         R"(], "remove": )" + list + "}";
}

TEST(Parse, RemovalMember) {
  // Far more elements than the size bound keeps, so this covers the bound for removals, whose list
  // grows as elements come instead of being sized from a sample.
  const std::string tiny = [] {
    std::string out = "[";
    for (int i = 0; i < 5000; ++i) out += i ? ",{}" : "{}";
    return out + "]";
  }();
  struct Case {
    const char* name;
    std::string document;
    std::vector<Removal> want;  // when err is empty
    // A prefix of the expected message; when it is empty, the document must be accepted and `want`
    // applies.
    std::string err;
  } cases[] = {
      {"absent", filesDoc({fileEntry("a", "all")}), {}, ""},
      {"null", removeDoc("null"), {}, ""},
      {"entries, keys in any case, unknown keys skipped",
       removeDoc(listOf({removalEntry("old/x.mul"), R"({"PATH": "old/x.mul", "note": [1, {}],
          "Sha256": ")" + std::string(64, 'B') + R"("})"})),
       {{"old/x.mul", kDigest}, {"old/x.mul", std::string(64, 'b')}},
       ""},
      {"a later list decodes over the earlier (the digest stays)",
       R"({"format": 1, "version": "1", "remove": [)" + removalEntry("x") + "," +
           removalEntry("y") + R"(], "remove": [{"path": "z"}]})",
       {{"z", kDigest}},
       ""},
      {"not a list", removeDoc(R"("x")"), {}, "manifest json: json: cannot unmarshal"},
      {"climbing path",
       removeDoc(listOf({removalEntry("../x")})),
       {},
       R"(removal "../x": path must be clean and stay inside the install root)"},
      {"absolute path",
       removeDoc(listOf({removalEntry("/etc/x")})),
       {},
       R"(removal "/etc/x": path must be relative with forward slashes)"},
      {"no path",
       removeDoc(R"([{"sha256": ")" + kDigest + R"("}])"),
       {},
       R"(removal "": empty path)"},
      {"short digest",
       removeDoc(listOf({removalEntry("x", std::string(63, 'a'))})),
       {},
       R"(removal "x": bad sha256)"},
      {"digest not hexadecimal",
       removeDoc(listOf({removalEntry("x", std::string(64, 'g'))})),
       {},
       R"(removal "x": bad sha256)"},
      {"the state file",
       removeDoc(listOf({removalEntry(".zelka-state.json")})),
       {},
       R"(removal ".zelka-state.json": name is reserved for the launcher's own files)"},
      {"the lock file's staging file in capitals",
       removeDoc(listOf({removalEntry(".ZELKA-LOCK.part")})),
       {},
       R"(removal ".ZELKA-LOCK.part": name is reserved for the launcher's own files)"},
      {"many empty entries", removeDoc(tiny), {}, R"(removal "": empty path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Manifest> m = Parse(c.document);
    if (!c.err.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message().substr(0, c.err.size()), c.err);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message();
    // The lengths must agree before the loop indexes both lists. In the case of the repeated list,
    // this also shows that the second earlier removal is gone.
    ASSERT_EQ(m->Removals.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(m->Removals[i].Path, c.want[i].Path);
      // Digests are expected in lower case: the one written as 64 capital B's comes back as 64
      // b's.
      EXPECT_EQ(m->Removals[i].SHA256, c.want[i].SHA256);
    }
  }
}

}  // namespace
}  // namespace manifest
