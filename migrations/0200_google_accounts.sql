-- Connected Google accounts: one row per address, with the OAuth credential
-- object encrypted. Every table that holds data of an account refers to it
-- with ON DELETE CASCADE, so disconnecting an account removes that data.

CREATE TABLE google_accounts (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    email VARCHAR(255) NOT NULL,
    display_name VARCHAR(255),
    credentials_encrypted TEXT NOT NULL,
    scopes TEXT[],
    is_active BOOLEAN NOT NULL DEFAULT true,
    last_sync_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_google_accounts_email UNIQUE (email)
);
