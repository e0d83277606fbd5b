#pragma once
// The /ai-chat area: the chat page and the research page for a record not
// yet stored, the message routes (a chat about a person or organization, a
// research chat about a name), conversations and their messages, provider
// availability, quick prompts, the review of AI suggestions, usage with an
// estimated cost, two record pickers and three fragments (recent
// conversations, pending suggestions, usage). Counts and sums are SQL
// aggregates.
#include "web/router.hpp"

namespace qv::routers {

web::Router ai_chat_router();

// Estimated cost in dollars of `tokens_in` and `tokens_out` with the named
// provider, by its price per million tokens (0 for an unknown name), rounded
// to 4 decimal places.
double estimated_cost(const std::string& provider, long long tokens_in, long long tokens_out);

}  // namespace qv::routers
