/*
 * Decides whether two given names may belong to the same person by comparing sets of related
 * names. The fixed rows are turned once into a map from each known name to its relatives; a query
 * normalizes its input, looks it up in that map and compares the results. Rows therefore have to
 * be lower case and free of surrounding blanks, or a normalized query would miss them. The map is
 * built on first use and only read afterwards.
 */
#include "services/nicknames.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace qv::services {

namespace {

// 152 rows, 354 nickname entries of which 284 are distinct. Some nicknames
// stand in several rows ("sandy" and "terry" in four, "al", "chris", "ella"
// and "lou" in three); "sandra" is both a canonical name and a nickname of
// "alexandra".
constexpr NicknameRow ROWS[] = {
    {"william", {"will", "bill", "billy", "willy", "liam"}},
    {"robert", {"rob", "robbie", "bob", "bobby", "bert"}},
    {"richard", {"rick", "ricky", "dick", "rich"}},
    {"michael", {"mike", "mikey", "mick"}},
    {"james", {"jim", "jimmy", "jamie"}},
    {"john", {"johnny", "jon", "jack"}},
    {"thomas", {"tom"}},
    {"charles", {"charlie", "chuck", "chas"}},
    {"daniel", {"dan", "danny", "dani", "dannie", "danno"}},
    {"anthony", {"tony"}},
    {"joseph", {"joe", "joey", "jo", "jos", "joss", "jody"}},
    {"david", {"dave"}},
    {"edward", {"ed", "eddie", "ted", "ned"}},
    {"andrew", {"andy"}},
    {"nicholas", {"nick", "nicky"}},
    {"alexander", {"alex", "al", "alec", "xander", "sandy"}},
    {"jonathan", {"jon", "johnny", "nathan"}},
    {"benjamin", {"ben", "benny", "benji"}},
    {"samuel", {"sam", "sammy"}},
    {"gregory", {"greg"}},
    {"timothy", {"tim"}},
    {"stephen", {"steve", "stevie"}},
    {"steven", {"steve", "stevie"}},
    {"patrick", {"pat", "paddy"}},
    {"peter", {"pete"}},
    {"raymond", {"ray"}},
    {"kenneth", {"ken"}},
    {"gerald", {"gerry", "jerry"}},
    {"lawrence", {"larry", "laurie"}},
    {"phillip", {"phil"}},
    {"philip", {"phil", "pip"}},
    {"jeffrey", {"jeff"}},
    {"geoffrey", {"geoff", "jeff"}},
    {"ronald", {"ron", "ronnie"}},
    {"donald", {"don"}},
    {"harold", {"harry", "hal"}},
    {"henry", {"harry", "hank"}},
    {"frederick", {"fred", "freddie", "rick"}},
    {"eugene", {"gene"}},
    {"vincent", {"vince", "vinny"}},
    {"leonard", {"leo", "len", "lenny"}},
    {"theodore", {"theo", "ted", "teddy"}},
    {"nathaniel", {"nate", "nat", "nathan"}},
    {"zachary", {"zach"}},
    {"jacob", {"jake", "jack"}},
    {"joshua", {"josh"}},
    {"abraham", {"abe", "bram"}},
    {"albert", {"al", "bert"}},
    {"alfred", {"al", "fred", "alfie"}},
    {"arnold", {"arnie"}},
    {"bernard", {"bernie"}},
    {"clifford", {"cliff"}},
    {"douglas", {"doug"}},
    {"francis", {"frank", "fran"}},
    {"franklin", {"frank", "frankie"}},
    {"jerome", {"jerry"}},
    {"maximilian", {"max", "maxi"}},
    {"maxwell", {"max"}},
    {"sebastian", {"seb", "bastian"}},
    {"terrence", {"terry"}},
    {"terence", {"terry"}},
    {"walter", {"walt"}},
    {"elizabeth", {"liz", "lizzy", "lizzie", "beth", "betty", "betsy", "eliza", "ellie", "ella"}},
    {"katherine", {"kate", "kathy", "katie", "kat", "kit", "kitty"}},
    {"catherine", {"cathy", "cat", "kate", "katie"}},
    {"margaret", {"maggie", "meg", "peggy", "marge", "greta"}},
    {"jennifer", {"jen", "jenny", "jenna"}},
    {"jessica", {"jess", "jessie"}},
    {"christine", {"chris", "chrissy", "tina"}},
    {"christina", {"chris", "tina", "chrissy"}},
    {"patricia", {"pat", "patty", "trish"}},
    {"deborah", {"deb", "debbie", "debra"}},
    {"rebecca", {"becky", "becca", "becks"}},
    {"susan", {"sue", "susie", "suzy"}},
    {"suzanne", {"sue", "suzy", "susie"}},
    {"stephanie", {"steph", "stephie"}},
    {"victoria", {"vicky", "tori", "vickie"}},
    {"virginia", {"ginny", "ginger", "gin", "ginnie", "jinny", "virgie"}},
    {"alexandra", {"alex", "alexa", "lexi", "sandra", "sandy"}},
    {"samantha", {"sam", "sammy"}},
    {"melissa", {"mel", "missy"}},
    {"melanie", {"mel", "mellie"}},
    {"nicole", {"nicky", "nikki"}},
    {"danielle", {"dani"}},
    {"natalie", {"nat", "talia"}},
    {"jacqueline", {"jackie", "jacqui"}},
    {"madeleine", {"maddie", "maddy"}},
    {"madeline", {"maddie", "maddy"}},
    {"abigail", {"abby", "gail", "abbie"}},
    {"allison", {"ally", "allie"}},
    {"alison", {"ally", "allie"}},
    {"amanda", {"mandy", "manda", "amy", "mandi"}},
    {"angelina", {"angie", "lina"}},
    {"angela", {"angie"}},
    {"annabelle", {"anna", "belle", "annie"}},
    {"barbara", {"barb", "barbie", "babs"}},
    {"beatrice", {"bea", "trixie"}},
    {"caroline", {"carrie", "carol", "caro"}},
    {"carolyn", {"carrie", "lyn"}},
    {"cassandra", {"cass", "cassie", "sandy"}},
    {"charlotte", {"charlie", "lottie"}},
    {"cynthia", {"cindy", "cyndi"}},
    {"dorothy", {"dot", "dottie", "dolly"}},
    {"eleanor", {"ellie", "nell", "nora"}},
    {"emily", {"emmy"}},
    {"evelyn", {"evie", "eve"}},
    {"florence", {"flo", "flossie"}},
    {"frances", {"fran", "frankie", "fanny"}},
    {"gabriella", {"gabby", "gabi", "ella"}},
    {"genevieve", {"gen", "genny"}},
    {"geraldine", {"gerry"}},
    {"gertrude", {"gertie", "trudy"}},
    {"gwendolyn", {"gwen", "wendy"}},
    {"harriet", {"hattie", "hatty"}},
    {"isabella", {"izzy", "bella", "ella", "isa"}},
    {"josephine", {"jo", "josie", "joey"}},
    {"judith", {"judy", "jude"}},
    {"julia", {"jules", "julie"}},
    {"juliana", {"julie", "jules"}},
    {"kimberly", {"kim", "kimmy", "kimber"}},
    {"lillian", {"lily", "lil"}},
    {"lorraine", {"lori", "laurie"}},
    {"louisa", {"lou", "lulu"}},
    {"louise", {"lou", "lulu"}},
    {"lucille", {"lucy", "lou"}},
    {"lydia", {"liddy"}},
    {"marilyn", {"mari", "lyn"}},
    {"michaela", {"mickey", "kayla"}},
    {"mildred", {"millie", "milly"}},
    {"miranda", {"randi", "mira"}},
    {"nancy", {"nan"}},
    {"olivia", {"liv", "livvy", "ollie"}},
    {"pamela", {"pam", "pammy"}},
    {"penelope", {"penny", "pen"}},
    {"priscilla", {"cilla", "prissy"}},
    {"rachael", {"rach", "rae"}},
    {"rachel", {"rach", "rae"}},
    {"roberta", {"bobbie", "robbie", "bertie"}},
    {"rosemary", {"rose", "rosie"}},
    {"sandra", {"sandy", "sandi"}},
    {"sophia", {"sophie", "sophy"}},
    {"tabitha", {"tabby"}},
    {"tamara", {"tammy", "tam"}},
    {"theresa", {"terry", "tess", "tessa"}},
    {"teresa", {"terry", "tess"}},
    {"valerie", {"val"}},
    {"veronica", {"ronnie", "vera", "nica"}},
    {"winifred", {"winnie", "freddie"}},
    {"yvonne", {"vonnie"}},
    {"christopher", {"chris", "kit", "topher"}},
    {"matthew", {"matt", "matty"}},
    {"mary", {"molly", "polly"}},
};

// Walks the rows once and fills two kinds of entry: one for the canonical name and one for each
// nickname. Entries grow as rows are met, so a nickname in several rows gathers all of them:
// "bert" ends with robert, rob, robbie, bob, bobby, bert, albert and al.
NicknameReverseMap build_reverse_map() {
    NicknameReverseMap map;
    for (const auto& row : ROWS) {
        // The entry may already exist because an earlier row used this name as a nickname;
        // try_emplace then leaves it as it is and the nicknames are added to it. "sandra" starts
        // with the names of the alexandra row and gains "sandi" from its own. Plain assignment
        // would lose the first part.
        auto& own = map.try_emplace(std::string(row.canonical), NameSet{std::string(row.canonical)}).first->second;
        for (auto n : row.nicknames()) own.emplace(n);
        for (auto n : row.nicknames()) {
            auto& entry = map[std::string(n)];
            entry.emplace(row.canonical);
            // The siblings include the nickname itself, so an entry also holds its own key.
            for (auto sibling : row.nicknames()) entry.emplace(sibling);
        }
    }
    return map;
}

}  // namespace

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to this source file. It is a view of the rows, not a copy.
const std::span<const NicknameRow> NICKNAME_MAP{ROWS};

// Built on the first call; C++ guarantees that concurrent first calls wait for a single
// construction. Callers get a reference to the one shared map, not a copy.
const NicknameReverseMap& nickname_reverse_map() {
    static const NicknameReverseMap map = build_reverse_map();
    return map;
}

// Both sides of a comparison must go through here, since the map is searched by exact key: " BOB "
// is found as "bob".
std::string normalize_name(std::string_view name) { return core::trim(core::to_lower_unicode(name)); }

NameSet get_name_variants(std::string_view first_name) {
    if (first_name.empty()) return {};
    std::string name = normalize_name(first_name);
    // The name itself goes in first, so a name that stands in no row still yields a set of one.
    NameSet variants{name};
    // A canonical name's reverse entry already holds its row's nicknames.
    const auto& reverse = nickname_reverse_map();
    // For "Bill" this adds william, will, billy, willy and liam, six names in all with "bill"
    // itself. Copying leaves the shared map untouched.
    if (auto it = reverse.find(name); it != reverse.end()) variants.insert(it->second.begin(), it->second.end());
    return variants;
}

// Two names match when their variant sets meet in at least one name. "Bob" and "Al" match through
// "bert", which stands in the robert and the albert row, while "Bob" and "Bill" share nothing.
bool names_are_similar(std::string_view name1, std::string_view name2) {
    if (name1.empty() || name2.empty()) return false;
    // Settles equal names without building two sets; the result would be the same below.
    if (normalize_name(name1) == normalize_name(name2)) return true;
    auto a = get_name_variants(name1);
    auto b = get_name_variants(name2);
    // Only the smaller set is walked and the larger one is probed by hash: at most 6 lookups for
    // "Bob" against the 11 names of "Al". References avoid copying either set.
    const auto& small = a.size() <= b.size() ? a : b;
    const auto& large = a.size() <= b.size() ? b : a;
    for (const auto& n : small)
        if (large.count(n)) return true;
    return false;
}

}  // namespace qv::services
