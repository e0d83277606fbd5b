#pragma once
// The AI services from one place: the provider layer (records, errors, the
// three vendors and the factory). The tool framework, the context builder
// and the chat service add their headers here as they arrive.
#include "services/ai/anthropic.hpp"
#include "services/ai/api_keys.hpp"
#include "services/ai/context.hpp"
#include "services/ai/factory.hpp"
#include "services/ai/gemini.hpp"
#include "services/ai/key_mask.hpp"
#include "services/ai/openai.hpp"
#include "services/ai/provider.hpp"
#include "services/ai/search.hpp"
#include "services/ai/tools.hpp"
