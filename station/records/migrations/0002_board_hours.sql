-- The report's counts per hour: a period's numbers read a few rows per hour
-- (and the boards of its unfinished hours at either end) instead of every
-- board. Triggers keep them in the transaction that changes board_records,
-- whoever writes (the sender, zvrk_records push, an older station, a hand-made
-- clean-up), so the counts always equal the rows.

-- No insert may slip between the counts made below and the triggers.
LOCK TABLE board_records IN ACCESS EXCLUSIVE MODE;

-- The hour a time falls in: whole hours since the epoch, as the report shows them.
CREATE OR REPLACE FUNCTION zvrk_hour_of(t timestamptz) RETURNS timestamptz
    LANGUAGE sql STABLE PARALLEL SAFE
    AS $$ SELECT to_timestamp(floor(extract(epoch FROM t) / 3600) * 3600) $$;

CREATE TABLE board_hours (
    hour    timestamptz NOT NULL,
    station text NOT NULL,
    slot    integer NOT NULL,
    boards  bigint NOT NULL,
    passed  bigint NOT NULL,
    PRIMARY KEY (hour, station, slot)
);

-- Failed boards by error code; the message is the greatest one of the code's
-- boards (they share it: it comes from the tool's error table).
CREATE TABLE board_hour_errors (
    hour          timestamptz NOT NULL,
    error_code    text NOT NULL,
    boards        bigint NOT NULL,
    error_message text NOT NULL,
    PRIMARY KEY (hour, error_code)
);

-- New rows are added to their hours. The keys are taken in order, so two
-- stations adding to the same hours wait for each other instead of deadlocking.
CREATE OR REPLACE FUNCTION zvrk_board_hours_add() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO board_hours AS h (hour, station, slot, boards, passed)
    SELECT zvrk_hour_of(finished_at), station, slot, count(*), count(*) FILTER (WHERE result = 'success')
      FROM added GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
    ON CONFLICT (hour, station, slot) DO UPDATE
       SET boards = h.boards + excluded.boards, passed = h.passed + excluded.passed;
    INSERT INTO board_hour_errors AS e (hour, error_code, boards, error_message)
    SELECT zvrk_hour_of(finished_at), error_code, count(*), max(error_message)
      FROM added WHERE result <> 'success' GROUP BY 1, 2 ORDER BY 1, 2
    ON CONFLICT (hour, error_code) DO UPDATE
       SET boards = e.boards + excluded.boards, error_message = greatest(e.error_message, excluded.error_message);
    RETURN NULL;
END $$;

-- The counts of the hours named, made again from their rows.
CREATE OR REPLACE FUNCTION zvrk_board_hours_rebuild(hours timestamptz[]) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM board_hours WHERE hour = ANY (hours);
    DELETE FROM board_hour_errors WHERE hour = ANY (hours);
    INSERT INTO board_hours (hour, station, slot, boards, passed)
    SELECT u.hour, r.station, r.slot, count(*), count(*) FILTER (WHERE r.result = 'success')
      FROM unnest(hours) AS u(hour)
      JOIN board_records r ON r.finished_at >= u.hour AND r.finished_at < u.hour + interval '1 hour'
     GROUP BY 1, 2, 3;
    INSERT INTO board_hour_errors (hour, error_code, boards, error_message)
    SELECT u.hour, r.error_code, count(*), max(r.error_message)
      FROM unnest(hours) AS u(hour)
      JOIN board_records r ON r.finished_at >= u.hour AND r.finished_at < u.hour + interval '1 hour'
     WHERE r.result <> 'success'
     GROUP BY 1, 2;
END $$;

-- Deleted or changed rows (a clean-up by hand): their hours are counted again.
CREATE OR REPLACE FUNCTION zvrk_board_hours_redo() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        PERFORM zvrk_board_hours_rebuild(ARRAY(SELECT DISTINCT zvrk_hour_of(finished_at) FROM gone));
    ELSE
        PERFORM zvrk_board_hours_rebuild(ARRAY(SELECT zvrk_hour_of(finished_at) FROM gone
                                               UNION SELECT zvrk_hour_of(finished_at) FROM changed));
    END IF;
    RETURN NULL;
END $$;

CREATE OR REPLACE FUNCTION zvrk_board_hours_clear() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    TRUNCATE board_hours, board_hour_errors;
    RETURN NULL;
END $$;

INSERT INTO board_hours (hour, station, slot, boards, passed)
SELECT zvrk_hour_of(finished_at), station, slot, count(*), count(*) FILTER (WHERE result = 'success')
  FROM board_records GROUP BY 1, 2, 3;
INSERT INTO board_hour_errors (hour, error_code, boards, error_message)
SELECT zvrk_hour_of(finished_at), error_code, count(*), max(error_message)
  FROM board_records WHERE result <> 'success' GROUP BY 1, 2;

CREATE TRIGGER board_hours_add AFTER INSERT ON board_records
    REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION zvrk_board_hours_add();
CREATE TRIGGER board_hours_delete AFTER DELETE ON board_records
    REFERENCING OLD TABLE AS gone FOR EACH STATEMENT EXECUTE FUNCTION zvrk_board_hours_redo();
CREATE TRIGGER board_hours_update AFTER UPDATE ON board_records
    REFERENCING OLD TABLE AS gone NEW TABLE AS changed FOR EACH STATEMENT EXECUTE FUNCTION zvrk_board_hours_redo();
CREATE TRIGGER board_hours_clear AFTER TRUNCATE ON board_records
    FOR EACH STATEMENT EXECUTE FUNCTION zvrk_board_hours_clear();

-- The period scans now read the hour counts; the boards' own time index only
-- finds the last boards and the boards of a period's unfinished hours, so it
-- carries nothing else (cheaper to keep up on every insert).
DROP INDEX board_records_time;
CREATE INDEX board_records_time ON board_records (finished_at);
