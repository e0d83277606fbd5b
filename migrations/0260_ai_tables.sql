-- The AI assistant's tables: the AI and search services with their encrypted
-- API keys, the single row of data-access switches, the quick prompts of the
-- chat sidebar, and the chats with their messages and proposed field changes.

CREATE TABLE ai_providers (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(50) NOT NULL,
    api_type VARCHAR(50) NOT NULL,
    base_url VARCHAR(255),
    is_local BOOLEAN NOT NULL DEFAULT false,
    is_active BOOLEAN NOT NULL DEFAULT true,
    config JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE ai_api_keys (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    provider_id UUID NOT NULL REFERENCES ai_providers (id) ON DELETE CASCADE,
    encrypted_key TEXT NOT NULL,
    label VARCHAR(100),
    is_valid BOOLEAN,
    last_tested TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX ix_ai_api_keys_provider_id ON ai_api_keys (provider_id);

CREATE TABLE ai_data_access_settings (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    allow_notes BOOLEAN NOT NULL DEFAULT true,
    allow_tags BOOLEAN NOT NULL DEFAULT true,
    allow_interactions BOOLEAN NOT NULL DEFAULT true,
    allow_linkedin BOOLEAN NOT NULL DEFAULT true,
    auto_apply_suggestions BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE ai_quick_prompts (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    label VARCHAR(50) NOT NULL,
    prompt_text TEXT NOT NULL,
    entity_type VARCHAR(50) NOT NULL DEFAULT 'both',
    display_order INTEGER NOT NULL DEFAULT 0,
    is_active BOOLEAN NOT NULL DEFAULT true,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE ai_conversations (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID REFERENCES persons (id) ON DELETE SET NULL,
    organization_id UUID REFERENCES organizations (id) ON DELETE SET NULL,
    title VARCHAR(255) NOT NULL DEFAULT 'New Conversation',
    provider_name VARCHAR(50),
    model_name VARCHAR(100),
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX ix_ai_conversations_updated_at ON ai_conversations (updated_at);
CREATE INDEX ix_ai_conversations_person_id ON ai_conversations (person_id);
CREATE INDEX ix_ai_conversations_organization_id ON ai_conversations (organization_id);

CREATE TABLE ai_messages (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    conversation_id UUID NOT NULL REFERENCES ai_conversations (id) ON DELETE CASCADE,
    role VARCHAR(50) NOT NULL,
    content TEXT NOT NULL,
    tokens_in INTEGER,
    tokens_out INTEGER,
    tool_calls_json JSONB,
    sources_json JSONB,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX ix_ai_messages_conversation_id ON ai_messages (conversation_id);

CREATE TABLE ai_suggestions (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    conversation_id UUID REFERENCES ai_conversations (id) ON DELETE CASCADE,
    entity_type VARCHAR(20) NOT NULL,
    entity_id UUID NOT NULL,
    field_name VARCHAR(100) NOT NULL,
    current_value TEXT,
    suggested_value TEXT NOT NULL,
    confidence DOUBLE PRECISION,
    source_url VARCHAR(500),
    status VARCHAR(50) NOT NULL DEFAULT 'pending',
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    resolved_at TIMESTAMPTZ
);
CREATE INDEX ix_ai_suggestions_entity ON ai_suggestions (entity_type, entity_id);
CREATE INDEX ix_ai_suggestions_status ON ai_suggestions (status);
CREATE INDEX ix_ai_suggestions_conversation_id ON ai_suggestions (conversation_id);
