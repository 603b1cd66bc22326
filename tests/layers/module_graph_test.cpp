// The modules of src/ include one another only one way round: a cycle would tie them into one
// module that no layer can hold. The platform facilities' interfaces, which the build places in the
// domain layer apart from their backends, count as a module of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Graph = std::map<std::string, std::set<std::string>>;

// The space keeps this node apart from any module name that the include pattern can capture.
constexpr const char* kFacilityInterfaces = "platform interfaces";

// The header names listed in TALOMA_FACILITY_INTERFACES.
std::set<std::string> facility_interfaces(const fs::path& cmake_file) {
  // A file that cannot be opened reads as empty text and gives an empty set. The caller has to
  // check for that.
  std::ifstream in(cmake_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  std::set<std::string> names;
  // The list runs to the first closing parenthesis and may span lines, since the negated class
  // also matches line breaks.
  if (!std::regex_search(text, m, std::regex(R"re(set\(TALOMA_FACILITY_INTERFACES([^)]*)\))re"))) return names;
  const std::string list = m[1];
  // A slash is not in the class, so an entry such as src/platform/system_proxy.hpp yields
  // system_proxy.hpp, the same form that an include line has after its folder.
  static const std::regex name(R"re([A-Za-z0-9_]+\.hpp)re");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

// Module -> the other modules its files (any depth below its folder) include.
Graph include_graph(const fs::path& src, const std::set<std::string>& interfaces) {
  // All nodes are entered before any file is read. The include scan can then drop folders that are
  // not modules, and each edge leads to a node that exists, which cycles relies on when it calls
  // at().
  Graph graph;
  for (const auto& entry : fs::directory_iterator(src)) {
    if (entry.is_directory()) graph[entry.path().filename().string()];
  }
  graph[kFacilityInterfaces];
  // Splits the platform folder in two: a listed header goes to the interfaces node, the rest stays
  // in platform. Used for both ends of an edge, so that an interface counts alike as includer and
  // as included.
  const auto node_of = [&](const std::string& module, const std::string& file) {
    return module == "platform" && interfaces.contains(file) ? std::string(kFacilityInterfaces) : module;
  };
  // Matches quoted includes that name a folder; angle brackets and includes without a slash are
  // passed over. In "state/app.hpp" the captures are state and app.hpp.
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]*)")re");
  for (const auto& entry : fs::directory_iterator(src)) {
    if (!entry.is_directory()) continue;
    const auto module = entry.path().filename().string();
    for (const auto& file : fs::recursive_directory_iterator(entry.path())) {
      const auto ext = file.path().extension();
      if (!file.is_regular_file() || (ext != ".hpp" && ext != ".cpp" && ext != ".h")) continue;
      // The path is relative to the module folder, so a file in a subfolder keeps that prefix and
      // does not match a bare interface name.
      const auto from = node_of(module, fs::relative(file.path(), entry.path()).string());
      std::ifstream in(file.path());
      std::string line;
      std::smatch m;
      while (std::getline(in, line)) {
        if (!std::regex_search(line, m, include_line) || !graph.contains(m[1])) continue;
        const auto to = node_of(m[1], m[2]);
        // Includes within one node are no edges, so the graph has no self-loops.
        if (to != from) graph[from].insert(to);
      }
    }
  }
  return graph;
}

// Strongly connected groups of more than one module (Tarjan), each sorted.
std::vector<std::vector<std::string>> cycles(const Graph& graph) {
  // index numbers the modules in the order visited; low is the smallest index found reachable
  // through the modules still on the stack.
  std::map<std::string, int> index, low;
  std::set<std::string> on_stack;
  std::vector<std::string> stack;
  std::vector<std::vector<std::string>> out;
  int next = 0;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    for (const auto& w : graph.at(v)) {
      if (!index.contains(w)) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (on_stack.contains(w)) {
        // With a -> b -> c -> a the indexes are 0, 1 and 2. At c, a is still on the stack, so low
        // becomes 0 and is carried back to b and a. A module already popped belongs to a finished
        // group and must not lower anything.
        low[v] = std::min(low[v], index[w]);
      }
    }
    // Only the first visited member of a group has low equal to index. The others return here and
    // stay on the stack until that one pops them all.
    if (low[v] != index[v]) return;
    std::vector<std::string> group;
    std::string w;
    do {
      w = stack.back();
      stack.pop_back();
      on_stack.erase(w);
      group.push_back(w);
    } while (w != v);
    // A group of one is no cycle, as there are no self-loops.
    if (group.size() > 1) {
      std::sort(group.begin(), group.end());
      out.push_back(std::move(group));
    }
  };
  for (const auto& [v, uses] : graph) {
    if (!index.contains(v)) visit(v);
  }
  return out;
}

// Lists only the edges that stay inside the group, since those are the ones to cut.
std::string describe(const std::vector<std::vector<std::string>>& groups, const Graph& graph) {
  std::string text;
  for (const auto& group : groups) {
    text += "cycle:";
    for (const auto& m : group) {
      text += "\n  " + m + " ->";
      for (const auto& w : graph.at(m)) {
        if (std::find(group.begin(), group.end(), w) != group.end()) text += " " + w;
      }
    }
    text += "\n";
  }
  return text;
}

TEST(ModuleGraph, FindsACycleWhereThereIsOne) {
  // d uses the cycle but nothing in the cycle uses d, so it must not be reported with it.
  const Graph graph{{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"a"}}, {"e", {}}};
  const auto found = cycles(graph);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(cycles(Graph{{"a", {"b"}}, {"b", {}}}).empty());
}

TEST(ModuleGraph, NoModuleOfSrcIsInACycle) {
  const fs::path root(TALOMA_SOURCE_DIR);
  const auto interfaces = facility_interfaces(root / "cmake" / "taloma.cmake");
  // Without the list, the interfaces would silently be counted as platform. The check also catches
  // a renamed variable or a moved file.
  ASSERT_TRUE(interfaces.contains("system_proxy.hpp")) << "no facility interfaces in cmake/taloma.cmake";
  const auto graph = include_graph(root / "src", interfaces);
  // An empty graph has no cycles, so a wrong source path would otherwise pass.
  ASSERT_TRUE(graph.contains("state") && graph.contains("core")) << "src/ not found under " << TALOMA_SOURCE_DIR;
  const auto found = cycles(graph);
  EXPECT_TRUE(found.empty()) << describe(found, graph);
}

}  // namespace
