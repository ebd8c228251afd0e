-- The part of Tavrin's database that the plug-in reads, with neighbours it
-- does not read, shaped as the tracker creates it. Tests build their
-- throwaway databases from this file and scripts/tavrin-seed fills it.
-- Runs in an empty database as its owner.

CREATE TABLE public.app_user (
    id bigserial PRIMARY KEY,
    username varchar(150) NOT NULL UNIQUE,
    password varchar(128) NOT NULL DEFAULT '',
    is_active boolean NOT NULL DEFAULT true,
    date_joined timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE public.app_item (
    id bigserial PRIMARY KEY,
    media_id varchar(20) NOT NULL,
    source varchar(20) NOT NULL,
    media_type varchar(10) NOT NULL,
    title varchar(500) NOT NULL,
    image varchar(200) NOT NULL DEFAULT '',
    season_number integer NULL,
    episode_number integer NULL
);
CREATE INDEX app_item_media_idx ON public.app_item (media_id, source, media_type);

CREATE TABLE public.app_movie (
    id bigserial PRIMARY KEY,
    item_id bigint NOT NULL REFERENCES public.app_item (id) ON DELETE CASCADE,
    user_id bigint NOT NULL REFERENCES public.app_user (id) ON DELETE CASCADE,
    score numeric(3, 1) NULL,
    progress integer NOT NULL DEFAULT 0,
    status varchar(20) NOT NULL DEFAULT 'Completed',
    start_date timestamptz NULL,
    end_date timestamptz NULL,
    notes text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX app_movie_user_idx ON public.app_movie (user_id);
CREATE INDEX app_movie_item_idx ON public.app_movie (item_id);

CREATE TABLE public.app_tv (
    id bigserial PRIMARY KEY,
    item_id bigint NOT NULL REFERENCES public.app_item (id) ON DELETE CASCADE,
    user_id bigint NOT NULL REFERENCES public.app_user (id) ON DELETE CASCADE,
    score numeric(3, 1) NULL,
    status varchar(20) NOT NULL DEFAULT 'In progress',
    notes text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX app_tv_user_idx ON public.app_tv (user_id);

CREATE TABLE public.app_season (
    id bigserial PRIMARY KEY,
    item_id bigint NOT NULL REFERENCES public.app_item (id) ON DELETE CASCADE,
    user_id bigint NOT NULL REFERENCES public.app_user (id) ON DELETE CASCADE,
    related_tv_id bigint NOT NULL REFERENCES public.app_tv (id) ON DELETE CASCADE,
    score numeric(3, 1) NULL,
    status varchar(20) NOT NULL DEFAULT 'In progress',
    notes text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX app_season_user_idx ON public.app_season (user_id);
CREATE INDEX app_season_tv_idx ON public.app_season (related_tv_id);

CREATE TABLE public.app_episode (
    id bigserial PRIMARY KEY,
    item_id bigint NULL REFERENCES public.app_item (id) ON DELETE CASCADE,
    related_season_id bigint NOT NULL REFERENCES public.app_season (id) ON DELETE CASCADE,
    end_date timestamptz NULL,
    repeats integer NOT NULL DEFAULT 0,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX app_episode_season_idx ON public.app_episode (related_season_id);
CREATE INDEX app_episode_item_idx ON public.app_episode (item_id);
