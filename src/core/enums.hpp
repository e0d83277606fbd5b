#pragma once
// The text-valued enumerations shared by tables, routes and services.
//
// Every enumeration is declared once, in QV_ENUMERATIONS below; the enum
// classes, their value strings and the runtime list are all generated from
// that one table. A member's value string is what is stored in the database
// and written into JSON and pages; members are numbered 0..n-1 in
// declaration order.
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::core {

// ENUM(Name, members): V(x) is a member whose value is its own name,
// N(x, "value") a member whose name differs from its value.
#define QV_ENUMERATIONS(ENUM, V, N)                                                                                    \
    ENUM(OrgType, V(investment_firm) V(company) V(law_firm) V(bank) V(accelerator) V(other))                           \
    ENUM(RelationshipType, V(affiliated_with) V(peer_history) V(key_person) V(connection) V(contact_at) V(             \
                               current_employee) V(former_employee) V(board_member) V(advisor) V(investor) V(founder)) \
    ENUM(TaskStatus, V(pending) V(in_progress) V(completed) V(cancelled))                                              \
    ENUM(TaskPriority, V(low) V(normal) V(high) V(urgent))                                                             \
    ENUM(TimerStatus, V(running) V(paused) V(stopped))                                                                 \
    ENUM(TimerMode, V(standard) V(pomodoro))                                                                           \
    ENUM(SyncResolution, V(local_wins) V(google_wins) V(ask_user))                                                     \
    ENUM(EmailLabel, V(work) V(personal) V(other))                                                                     \
    ENUM(PhoneLabel, V(mobile) V(work) V(home) V(other))                                                               \
    ENUM(IgnorePatternType, V(email) V(domain))                                                                        \
    ENUM(SyncStatus, N(IDLE, "idle") N(SYNCING, "syncing") N(ERROR, "error") N(NEVER_SYNCED, "never_synced"))          \
    ENUM(EmailLinkType, N(FROM, "from") N(TO, "to") N(CC, "cc") N(BCC, "bcc") N(MENTIONED, "mentioned"))               \
    ENUM(EmailLinkSource, N(AUTO, "auto") N(MANUAL, "manual"))                                                         \
    ENUM(PendingContactStatus, V(pending) V(created) V(ignored))                                                       \
    ENUM(ImportSource, V(linkedin) V(google_contacts) V(csv) V(other))                                                 \
    ENUM(ImportStatus, V(success) V(partial) V(failed))                                                                \
    ENUM(SyncDirection, V(bidirectional) V(to_google) V(from_google))                                                  \
    ENUM(InteractionMedium,                                                                                            \
         V(email) V(meeting) V(call) V(linkedin) V(lunch) V(coffee) V(event) V(video_call) V(text) V(other))           \
    ENUM(InteractionSource, V(manual) V(email) V(calendar))                                                            \
    ENUM(OfficeType, V(headquarters) V(regional) V(satellite) V(branch))                                               \
    ENUM(RelationshipWarmth, V(hot) V(warm) V(met_once) V(cold) V(unknown))                                            \
    ENUM(OrgRelationshipType,                                                                                          \
         V(invested_in) V(investor) V(co_investor) V(limited_partner) V(fund_manager) V(subsidiary_of)                 \
             V(parent_company) V(acquired) V(acquired_by) V(spun_off_from) V(partner) V(competitor))                   \
    ENUM(ProfileStyle, V(vc_style) V(pe_style) V(credit_style) V(multi_strategy) V(public_markets))                    \
    ENUM(OptionType, V(vc_stage) V(vc_sector) V(pe_deal_type) V(pe_industry) V(control_preference) V(credit_strategy)  \
                         V(investment_style) V(asset_class) V(trading_strategy))                                       \
    ENUM(AIProviderType, V(openai) V(anthropic) V(google) V(ollama) V(brave_search) V(youtube) V(listen_notes)         \
                             V(google_custom_search))                                                                  \
    ENUM(AIMessageRole, V(user) V(assistant) V(system) V(tool))                                                        \
    ENUM(AISuggestionStatus, V(pending) V(accepted) V(rejected))                                                       \
    ENUM(PromptEntityType, V(person) V(organization) V(both))                                                          \
    ENUM(ChangeSource, V(manual) V(ai_suggestion) V(ai_auto) N(import_data, "import"))                                 \
    ENUM(DataSourceType, V(manual) V(google_sync) V(update_form) V(ai_research) N(import_data, "import") V(api))       \
    ENUM(UpdateRequestStatus, V(pending) V(viewed) V(completed) V(expired))

// Pass 1: the enum classes.
#define QV_ENUM_MEMBER_NAME(x) x,
#define QV_ENUM_MEMBER_NAME_AS(x, value) x,
#define QV_ENUM_DECLARE(Name, members) enum class Name { members };
QV_ENUMERATIONS(QV_ENUM_DECLARE, QV_ENUM_MEMBER_NAME, QV_ENUM_MEMBER_NAME_AS)

// Pass 2: name and value strings of each enumeration.
template <class E>
struct EnumInfo;  // specialised for every enumeration only

template <class E>
struct is_quorvella_enum : std::false_type {};
template <class E>
inline constexpr bool is_quorvella_enum_v = is_quorvella_enum<E>::value;
template <class E>
concept QvEnum = is_quorvella_enum_v<E>;

#define QV_ENUM_VALUE(x) #x,
#define QV_ENUM_VALUE_AS(x, value) value,
#define QV_ENUM_INFO(Name, members)                                                \
    template <>                                                                    \
    struct EnumInfo<Name> {                                                        \
        static constexpr std::string_view name = #Name;                            \
        static constexpr auto values = std::to_array<std::string_view>({members}); \
    };                                                                             \
    template <>                                                                    \
    struct is_quorvella_enum<Name> : std::true_type {};
QV_ENUMERATIONS(QV_ENUM_INFO, QV_ENUM_VALUE, QV_ENUM_VALUE_AS)

namespace detail {
template <QvEnum E>
inline constexpr auto member_array = [] {
    std::array<E, EnumInfo<E>::values.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
    return out;
}();
}  // namespace detail

// The members in declaration order.
template <QvEnum E>
constexpr std::span<const E> members() {
    return detail::member_array<E>;
}

// The value strings in declaration order.
template <QvEnum E>
constexpr std::span<const std::string_view> values() {
    return EnumInfo<E>::values;
}

// The value strings in declaration order, as a list of texts (choice lists).
template <QvEnum E>
std::vector<std::string> value_strings() {
    const auto vs = values<E>();
    return std::vector<std::string>(vs.begin(), vs.end());
}

// The enumeration's own name, e.g. "OrgType".
template <QvEnum E>
constexpr std::string_view enum_name() {
    return EnumInfo<E>::name;
}

// The member's value string; empty for a number that is no member.
template <QvEnum E>
constexpr std::string_view to_string(E e) {
    const auto i = static_cast<std::size_t>(e);
    return i < EnumInfo<E>::values.size() ? EnumInfo<E>::values[i] : std::string_view{};
}

// The member whose value is exactly `value`.
template <QvEnum E>
constexpr std::optional<E> from_string(std::string_view value) {
    const auto& vs = EnumInfo<E>::values;
    for (std::size_t i = 0; i < vs.size(); ++i)
        if (vs[i] == value) return static_cast<E>(i);
    return std::nullopt;
}

// A member equals its value string (either order, and != through rewriting).
template <QvEnum E>
constexpr bool operator==(E e, std::string_view value) {
    return to_string(e) == value;
}

template <QvEnum E>
void to_json(nlohmann::json& j, E e) {
    j = std::string(to_string(e));
}

// What an EnumString column reads back: a member, or a stored string that is
// no value of the enumeration, kept as it is. Default-constructed it holds
// the empty string.
template <QvEnum E>
class EnumOrText {
public:
    EnumOrText() = default;
    EnumOrText(E e) : text_(to_string(e)), member_(e) {}
    EnumOrText(std::string text) : text_(std::move(text)), member_(from_string<E>(text_)) {}
    EnumOrText(std::string_view text) : EnumOrText(std::string(text)) {}
    EnumOrText(const char* text) : EnumOrText(std::string(text)) {}

    // The stored string: the member's value or the unknown text.
    const std::string& str() const { return text_; }
    std::optional<E> member() const { return member_; }
    bool is_member() const { return member_.has_value(); }

    friend bool operator==(const EnumOrText& a, const EnumOrText& b) { return a.text_ == b.text_; }
    friend bool operator==(const EnumOrText& a, E e) { return a.member_ == e; }
    friend bool operator==(const EnumOrText& a, std::string_view s) { return a.text_ == s; }
    friend bool operator==(const EnumOrText& a, const std::string& s) { return a.text_ == s; }
    friend bool operator==(const EnumOrText& a, const char* s) { return a.text_ == s; }

    friend void to_json(nlohmann::json& j, const EnumOrText& v) { j = v.text_; }
    // Takes any JSON string; anything else throws nlohmann::json::type_error.
    friend void from_json(const nlohmann::json& j, EnumOrText& v) { v = EnumOrText(j.get<std::string>()); }

private:
    std::string text_;
    std::optional<E> member_;
};

// Every enumeration by name, for code that handles them generically.
struct EnumDescriptor {
    std::string_view name;
    std::span<const std::string_view> values;
};

#define QV_ENUM_IGNORE(x)
#define QV_ENUM_IGNORE_AS(x, value)
#define QV_ENUM_DESCRIBE(Name, members) EnumDescriptor{EnumInfo<Name>::name, EnumInfo<Name>::values},
inline constexpr EnumDescriptor all_enumerations_table[] = {
    QV_ENUMERATIONS(QV_ENUM_DESCRIBE, QV_ENUM_IGNORE, QV_ENUM_IGNORE_AS)};

// All enumerations in declaration order.
constexpr std::span<const EnumDescriptor> all_enumerations() { return all_enumerations_table; }

// The enumeration called `name`, or nullptr.
constexpr const EnumDescriptor* find_enumeration(std::string_view name) {
    for (const auto& d : all_enumerations_table)
        if (d.name == name) return &d;
    return nullptr;
}

#undef QV_ENUM_MEMBER_NAME
#undef QV_ENUM_MEMBER_NAME_AS
#undef QV_ENUM_DECLARE
#undef QV_ENUM_VALUE
#undef QV_ENUM_VALUE_AS
#undef QV_ENUM_INFO
#undef QV_ENUM_IGNORE
#undef QV_ENUM_IGNORE_AS
#undef QV_ENUM_DESCRIBE

}  // namespace qv::core
