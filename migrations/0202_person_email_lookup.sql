-- Messages and meetings find their persons by address whatever its letter case.
CREATE INDEX IF NOT EXISTS idx_person_emails_email_lower ON person_emails (lower(email));
