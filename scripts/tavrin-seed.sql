-- Fills a database shaped like Tavrin's (scripts/tavrin-schema.sql) with a
-- realistic watch history. Run by scripts/tavrin-seed through psql, which
-- sets the variables:
--   users             tracker users to add
--   movies            movie rows per user
--   movie_catalogue   distinct movies to pick from (fewer than movies gives
--                     more repeated watches)
--   episodes          episode rows per user
--   series            distinct series to pick from
--   seed              changes every pseudo-random choice
-- Everything is set-based and deterministic: the same variables give the
-- same rows. Picks use hashes, not random(), so they can be reproduced.
\set ON_ERROR_STOP on

-- Row estimates of generate_series are far off; compiling for them costs more
-- than it saves.
SET jit = off;

BEGIN;

-- Every reference is right by construction: a superuser skips the per-row
-- foreign-key checks, which would cost more than the inserts themselves.
DO $$
BEGIN
  IF (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) THEN
    SET LOCAL session_replication_role = replica;
  END IF;
END $$;

-- A pseudo-random number in [0, n) for the given key.
CREATE FUNCTION pg_temp.pick(key bigint, n bigint) RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$ SELECT mod(hashint8(key)::bigint + 2147483648, n) $$;

CREATE TEMP TABLE seed_params AS
SELECT :users::bigint AS users, :movies::bigint AS movies,
       :movie_catalogue::bigint AS movie_catalogue, :episodes::bigint AS episodes,
       :series::bigint AS series, :seed::bigint * 1000003 AS salt,
       (SELECT coalesce(max(id), 0) FROM public.app_user) AS first_user,
       timestamptz '2019-01-01 00:00:00+00' AS epoch;

-- Users.
INSERT INTO public.app_user (username, date_joined)
SELECT 'seed-user-' || (p.first_user + g), p.epoch
FROM seed_params p, generate_series(1, p.users) g;

CREATE TEMP TABLE seed_users AS
SELECT u.id, row_number() OVER (ORDER BY u.id) AS n
FROM public.app_user u, seed_params p
WHERE u.id > p.first_user;

-- The movie catalogue: mostly tmdb, some entered by hand.
CREATE TEMP TABLE seed_movies (n bigint PRIMARY KEY, item_id bigint);
WITH made AS (
  INSERT INTO public.app_item (media_id, source, media_type, title)
  SELECT (100000 + g)::text,
         CASE WHEN g % 25 = 0 THEN 'manual' ELSE 'tmdb' END,
         'movie', 'Movie ' || g
  FROM seed_params p, generate_series(1, p.movie_catalogue) g
  RETURNING id, media_id)
INSERT INTO seed_movies SELECT media_id::bigint - 100000, id FROM made;

-- The series catalogue: each series has 1 to 8 seasons of 6 to 22 episodes;
-- one series in thirty comes from another source.
CREATE TEMP TABLE seed_seasons AS
SELECT s AS series, season,
       6 + pg_temp.pick(p.salt + s * 7919 + season, 17) AS episode_count,
       CASE WHEN s % 30 = 0 THEN 'tvdb' ELSE 'tmdb' END AS source,
       (500000 + s)::text AS media_id
FROM seed_params p, generate_series(1, p.series) s,
     generate_series(1, 1 + pg_temp.pick(p.salt + s, 8)::int) season;

CREATE TEMP TABLE seed_series_items (series bigint PRIMARY KEY, item_id bigint);
WITH made AS (
  INSERT INTO public.app_item (media_id, source, media_type, title)
  SELECT DISTINCT media_id, source, 'tv', 'Series ' || series FROM seed_seasons
  RETURNING id, media_id)
INSERT INTO seed_series_items SELECT media_id::bigint - 500000, id FROM made;

CREATE TEMP TABLE seed_season_items (series bigint, season int, item_id bigint,
                                     PRIMARY KEY (series, season));
WITH made AS (
  INSERT INTO public.app_item (media_id, source, media_type, title, season_number)
  SELECT media_id, source, 'season', 'Series ' || series || ' season ' || season, season
  FROM seed_seasons
  RETURNING id, media_id, season_number)
INSERT INTO seed_season_items SELECT media_id::bigint - 500000, season_number, id FROM made;

CREATE TEMP TABLE seed_episodes (n bigserial PRIMARY KEY, series bigint, season int,
                                 item_id bigint);
WITH made AS (
  INSERT INTO public.app_item (media_id, source, media_type, title, season_number,
                               episode_number)
  SELECT s.media_id, s.source, 'episode',
         'Series ' || s.series || ' S' || s.season || 'E' || e, s.season, e
  FROM seed_seasons s, generate_series(1, s.episode_count::int) e
  RETURNING id, media_id, season_number)
INSERT INTO seed_episodes (series, season, item_id)
SELECT media_id::bigint - 500000, season_number, id FROM made ORDER BY id;

-- Every user follows every series: one app_tv row per series and one
-- app_season row per season.
CREATE TEMP TABLE seed_user_tv (user_id bigint, series bigint, tv_id bigint,
                                PRIMARY KEY (user_id, series));
WITH made AS (
  INSERT INTO public.app_tv (item_id, user_id, status, created_at)
  SELECT si.item_id, u.id, 'In progress', p.epoch
  FROM seed_users u, seed_series_items si, seed_params p
  RETURNING id, item_id, user_id)
INSERT INTO seed_user_tv
SELECT m.user_id, si.series, m.id FROM made m JOIN seed_series_items si USING (item_id);

CREATE TEMP TABLE seed_user_seasons (user_id bigint, series bigint, season int,
                                     season_id bigint, PRIMARY KEY (user_id, series, season));
WITH made AS (
  INSERT INTO public.app_season (item_id, user_id, related_tv_id, status, created_at)
  SELECT ssi.item_id, t.user_id, t.tv_id, 'In progress', p.epoch
  FROM seed_user_tv t JOIN seed_season_items ssi USING (series), seed_params p
  RETURNING id, item_id, user_id)
INSERT INTO seed_user_seasons
SELECT m.user_id, ssi.series, ssi.season, m.id
FROM made m JOIN seed_season_items ssi USING (item_id);

ANALYZE seed_users, seed_movies, seed_episodes, seed_user_seasons;

-- Movie rows: picked with replacement from the catalogue (so some movies are
-- watched again), mostly Completed, some with no end date, some created late.
INSERT INTO public.app_movie (item_id, user_id, score, status, end_date, notes, created_at)
SELECT mv.item_id, pick.user_id,
       CASE WHEN pick.h % 3 = 0 THEN (pick.h % 10) + 1 END,
       CASE WHEN pick.h % 100 < 80 THEN 'Completed'
            WHEN pick.h % 100 < 88 THEN 'Planning'
            WHEN pick.h % 100 < 94 THEN 'In progress'
            WHEN pick.h % 100 < 97 THEN 'Dropped'
            ELSE 'Paused' END,
       CASE WHEN pick.h % 100 < 80 AND pick.h % 13 <> 0
            THEN pick.created_at - make_interval(mins => (pick.h % 240)::int) END,
       '', pick.created_at
FROM (
  SELECT u.id AS user_id,
         pg_temp.pick(p.salt + u.n * 1000000007 + g, p.movie_catalogue) + 1 AS movie,
         pg_temp.pick(p.salt + u.n * 998244353 + g, 1000000) AS h,
         p.epoch + make_interval(secs => pg_temp.pick(p.salt + u.n * 65537 + g, 5 * 365 * 86400)
                                         + (g % 1000000) / 1e6) AS created_at
  FROM seed_users u, seed_params p, generate_series(1, p.movies) g
) pick
JOIN seed_movies mv ON mv.n = pick.movie;

-- Episode rows: picked with replacement from the whole catalogue (rewatched
-- episodes), in the user's season of that episode; some have no end date and
-- a few lost their item.
INSERT INTO public.app_episode (item_id, related_season_id, end_date, created_at)
SELECT CASE WHEN pick.h % 997 = 0 THEN NULL ELSE e.item_id END, us.season_id,
       CASE WHEN pick.h % 11 <> 0
            THEN pick.created_at - make_interval(mins => (pick.h % 90)::int) END,
       pick.created_at
FROM (
  SELECT u.id AS user_id,
         pg_temp.pick(p.salt + u.n * 1000000009 + g, (SELECT count(*) FROM seed_episodes)) + 1 AS episode,
         pg_temp.pick(p.salt + u.n * 999999937 + g, 1000000) AS h,
         p.epoch + make_interval(secs => pg_temp.pick(p.salt + u.n * 257 + g, 5 * 365 * 86400)
                                         + (g % 1000000) / 1e6) AS created_at
  FROM seed_users u, seed_params p, generate_series(1, p.episodes) g
) pick
JOIN seed_episodes e ON e.n = pick.episode
JOIN seed_user_seasons us ON us.user_id = pick.user_id AND us.series = e.series
                         AND us.season = e.season;

COMMIT;

ANALYZE public.app_user, public.app_item, public.app_movie, public.app_tv,
        public.app_season, public.app_episode;

SELECT (SELECT count(*) FROM seed_users) AS users_added,
       (SELECT count(*) FROM public.app_movie m JOIN seed_users u ON u.id = m.user_id)
         AS movie_rows,
       (SELECT count(*) FROM public.app_episode e
          JOIN public.app_season s ON s.id = e.related_season_id
          JOIN seed_users u ON u.id = s.user_id) AS episode_rows,
       (SELECT min(id) FROM seed_users) AS first_user_id;
