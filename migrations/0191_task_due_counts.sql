-- The number of tasks per status and due date (undated tasks under
-- 9999-12-31), kept by triggers, so that the dashboard's counts read a few
-- hundred rows instead of scanning every open task.

CREATE TABLE task_due_counts (
    status VARCHAR(50) NOT NULL,
    due_date DATE NOT NULL,
    task_count BIGINT NOT NULL DEFAULT 0,
    CONSTRAINT uq_task_due_counts UNIQUE (status, due_date)
);

CREATE FUNCTION task_due_counts_keep() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP IN ('UPDATE', 'DELETE') THEN
        UPDATE task_due_counts SET task_count = task_count - 1
        WHERE status = OLD.status AND due_date = COALESCE(OLD.due_date, DATE '9999-12-31');
    END IF;
    IF TG_OP IN ('UPDATE', 'INSERT') THEN
        INSERT INTO task_due_counts (status, due_date, task_count)
        VALUES (NEW.status, COALESCE(NEW.due_date, DATE '9999-12-31'), 1)
        ON CONFLICT (status, due_date) DO UPDATE SET task_count = task_due_counts.task_count + 1;
    END IF;
    RETURN NULL;
END $$;

CREATE TRIGGER trg_tasks_due_counts_insert AFTER INSERT ON tasks
    FOR EACH ROW EXECUTE FUNCTION task_due_counts_keep();
CREATE TRIGGER trg_tasks_due_counts_delete AFTER DELETE ON tasks
    FOR EACH ROW EXECUTE FUNCTION task_due_counts_keep();
CREATE TRIGGER trg_tasks_due_counts_update AFTER UPDATE OF status, due_date ON tasks
    FOR EACH ROW WHEN (OLD.status IS DISTINCT FROM NEW.status OR OLD.due_date IS DISTINCT FROM NEW.due_date)
    EXECUTE FUNCTION task_due_counts_keep();

-- Tasks stored before this script.
INSERT INTO task_due_counts (status, due_date, task_count)
SELECT status, COALESCE(due_date, DATE '9999-12-31'), COUNT(*) FROM tasks
GROUP BY status, COALESCE(due_date, DATE '9999-12-31');
