-- Task lists and tasks (local ones and the copies of Google Tasks), time
-- entries and timer sessions. A list owns its tasks, a task its subtasks,
-- time entries and timer sessions; deleting a template clears the link of
-- its occurrences; deleting a person or organization clears the task's link.

CREATE TABLE task_lists (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(100) NOT NULL,
    color VARCHAR(20) DEFAULT '#3B82F6',
    icon VARCHAR(50),
    sort_order INTEGER NOT NULL DEFAULT 0,
    google_list_id VARCHAR(100),
    is_synced_to_google BOOLEAN NOT NULL DEFAULT false,
    is_default BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX ix_task_lists_google_list_id ON task_lists (google_list_id);

CREATE TABLE tasks (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    task_list_id UUID REFERENCES task_lists (id) ON DELETE CASCADE,
    title VARCHAR(500) NOT NULL,
    notes TEXT,
    status VARCHAR(50) NOT NULL DEFAULT 'pending',
    priority VARCHAR(50) NOT NULL DEFAULT 'normal',
    due_date DATE,
    due_time TIME,
    estimated_minutes INTEGER,
    actual_minutes INTEGER NOT NULL DEFAULT 0,
    person_id UUID REFERENCES persons (id) ON DELETE SET NULL,
    organization_id UUID REFERENCES organizations (id) ON DELETE SET NULL,
    parent_task_id UUID REFERENCES tasks (id) ON DELETE CASCADE,
    google_task_id VARCHAR(100),
    google_list_id VARCHAR(100),
    is_synced_to_google BOOLEAN NOT NULL DEFAULT false,
    last_synced_at TIMESTAMPTZ,
    sync_conflict BOOLEAN NOT NULL DEFAULT false,
    is_recurring_template BOOLEAN NOT NULL DEFAULT false,
    recurrence_rule VARCHAR(255),
    recurrence_parent_id UUID REFERENCES tasks (id) ON DELETE SET NULL,
    next_occurrence_date DATE,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    completed_at TIMESTAMPTZ
);
CREATE INDEX ix_tasks_task_list_id ON tasks (task_list_id);
CREATE INDEX ix_tasks_person_id ON tasks (person_id);
CREATE INDEX ix_tasks_organization_id ON tasks (organization_id);
CREATE INDEX ix_tasks_parent_task_id ON tasks (parent_task_id);
CREATE INDEX ix_tasks_recurrence_parent_id ON tasks (recurrence_parent_id);
CREATE INDEX ix_tasks_google_task_id ON tasks (google_task_id);
-- Tasks in the order of the task query; open tasks by due date.
CREATE INDEX ix_tasks_order ON tasks (
    (CASE priority WHEN 'urgent' THEN 0 WHEN 'high' THEN 1 WHEN 'low' THEN 3 ELSE 2 END),
    (CASE WHEN due_date IS NULL THEN 1 ELSE 0 END), due_date, sort_order, created_at DESC, id);
CREATE INDEX ix_tasks_status_due_date ON tasks (status, due_date);

CREATE TABLE task_time_entries (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    task_id UUID NOT NULL REFERENCES tasks (id) ON DELETE CASCADE,
    started_at TIMESTAMPTZ NOT NULL,
    ended_at TIMESTAMPTZ,
    duration_seconds INTEGER,
    notes TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX ix_task_time_entries_task_id ON task_time_entries (task_id);

CREATE TABLE timer_sessions (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    task_id UUID REFERENCES tasks (id) ON DELETE CASCADE,
    started_at TIMESTAMPTZ NOT NULL,
    paused_at TIMESTAMPTZ,
    accumulated_seconds INTEGER NOT NULL DEFAULT 0,
    status VARCHAR(50) NOT NULL DEFAULT 'stopped',
    mode VARCHAR(50) NOT NULL DEFAULT 'standard',
    pomodoro_count INTEGER NOT NULL DEFAULT 0,
    pomodoro_work_minutes INTEGER NOT NULL DEFAULT 25,
    pomodoro_break_minutes INTEGER NOT NULL DEFAULT 5,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    completed_cycle_seconds INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX ix_timer_sessions_task_id ON timer_sessions (task_id);
-- At most one running or paused session in the whole database.
CREATE UNIQUE INDEX uq_timer_sessions_one_active ON timer_sessions ((status IN ('running', 'paused')))
    WHERE status IN ('running', 'paused');

-- Task search (ILIKE '%text%' over title and notes) through trigram indexes;
-- pg_trgm lives in a shared schema and is created once (see 0007).
DO $$
DECLARE
    ext_schema text;
    col text;
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('quorvella.pg_trgm'));
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm') THEN
        CREATE EXTENSION pg_trgm WITH SCHEMA public;
    END IF;
    SELECT n.nspname INTO ext_schema FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
        WHERE e.extname = 'pg_trgm';
    FOREACH col IN ARRAY ARRAY['title', 'notes'] LOOP
        EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON tasks USING gin (%I %I.gin_trgm_ops)',
                       'ix_tasks_' || col || '_trgm', col, ext_schema);
    END LOOP;
END $$;
