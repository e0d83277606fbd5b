-- Google Tasks sync preferences, one row.
CREATE TABLE IF NOT EXISTS task_sync_settings (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    sync_enabled BOOLEAN NOT NULL DEFAULT false,
    default_resolution VARCHAR(50) NOT NULL DEFAULT 'ask_user',
    auto_sync_interval_minutes INTEGER NOT NULL DEFAULT 15,
    last_full_sync_at TIMESTAMPTZ,
    sound_on_complete BOOLEAN NOT NULL DEFAULT true,
    sound_on_pomodoro BOOLEAN NOT NULL DEFAULT true,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
