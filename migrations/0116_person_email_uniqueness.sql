-- At most one primary e-mail address per person, and one row per address of a
-- person whatever its letter case. Existing rows are brought within both rules
-- first; no person is touched.

-- Extra primaries lose the flag: the oldest flagged row of each person keeps it.
UPDATE person_emails SET is_primary = false
WHERE is_primary AND id <> (
    SELECT k.id FROM person_emails k
    WHERE k.person_id = person_emails.person_id AND k.is_primary
    ORDER BY k.created_at, k.id LIMIT 1);

-- Rows of one person that differ only in case fold into one: the primary row
-- if it is among them, else the oldest.
DELETE FROM person_emails
WHERE id <> (
    SELECT k.id FROM person_emails k
    WHERE k.person_id = person_emails.person_id AND lower(k.email) = lower(person_emails.email)
    ORDER BY k.is_primary DESC, k.created_at, k.id LIMIT 1);

CREATE UNIQUE INDEX IF NOT EXISTS uq_person_emails_one_primary ON person_emails (person_id) WHERE is_primary;
CREATE UNIQUE INDEX IF NOT EXISTS uq_person_emails_person_email_folded ON person_emails (person_id, lower(email));
