// The player's friends with their presence, the friend requests waiting on the site, and a
// one-click join to a friend playing on the selected server.
import { useEffect, useRef, useState } from 'preact/hooks';
import { error_text } from '../lib/errors';
import { invoke_reported } from '../lib/invoke_reported';
import { open_site } from '../lib/site';
import { LoadingLine } from '../lib/status';
import { online_count, presence_text, read_friends, sort_friends, type FriendsReply } from './friends';
import { SkinHead } from './skin_head';

export const FRIENDS_POLL_MS = 60_000;

export function FriendsBox({
  siteBase,
  join,
}: {
  siteBase: string;
  // The selected server when its action is an enabled play, with the handler that starts it.
  join: { id: string; name: string; onPlay: () => void } | null;
}) {
  const [data, setData] = useState<FriendsReply | null>(null);
  const [error, setError] = useState('');
  const latest = useRef(0);

  const load = () => {
    const mine = ++latest.current;
    invoke_reported('friends').then(
      (reply) => {
        if (mine !== latest.current) return;
        setData(read_friends(reply));
        setError('');
      },
      (rejection) => {
        if (mine === latest.current) setError(error_text(rejection));
      },
    );
  };

  useEffect(() => {
    load();
    const timer = setInterval(load, FRIENDS_POLL_MS);
    return () => {
      clearInterval(timer);
      latest.current += 1;
    };
  }, []);

  const friends = data ? sort_friends(data.friends) : [];
  const now = Date.now();
  let body;
  if (error && data === null) {
    body = (
      <div class="box-state">
        <span class="hint">Не удалось загрузить друзей.</span>
        <button type="button" class="btn btn-ghost btn-xs" onClick={load}>
          Повторить
        </button>
      </div>
    );
  } else if (data && friends.length === 0) {
    body = (
      <div class="box-state">
        <span class="hint">
          Пока никого. Добавь друзей в кабинете на сайте — здесь будет видно, кто играет.
        </span>
        <button
          type="button"
          class="btn btn-ghost btn-xs"
          onClick={() => void open_site(siteBase, '/cabinet#friends')}
        >
          Открыть кабинет
        </button>
      </div>
    );
  } else if (data) {
    body = (
      <ul class="fr-list">
        {friends.map((f) => {
          const state = f.presence.state;
          const joinable = join !== null && state === 'ingame' && f.presence.server_id === join.id;
          return (
            <li key={f.user_id} class={state === 'offline' ? 'fr-row off' : 'fr-row'}>
              <span class="fr-av">
                <SkinHead uuid={f.uuid} size={32} />
                <span class="fr-dot" data-presence={state} aria-hidden="true" />
              </span>
              <span class="fr-main">
                <b translate={false}>{f.nickname}</b>
                <small>{presence_text(f.presence, now)}</small>
              </span>
              {joinable && (
                <button
                  type="button"
                  class="btn btn-sun themed btn-xs"
                  aria-label={`Зайти к ${f.nickname} на ${join.name}`}
                  onClick={join.onPlay}
                >
                  Зайти
                </button>
              )}
            </li>
          );
        })}
      </ul>
    );
  } else {
    body = <LoadingLine label="Загружаем друзей…" />;
  }

  return (
    <section class="box l-friends" aria-labelledby="friends-head">
      <div class="panel-head">
        <h3 id="friends-head">Друзья</h3>
        {friends.length > 0 && (
          <small class="muted tabular">{online_count(friends)} в сети</small>
        )}
      </div>
      {data !== null && data.incoming > 0 && (
        <button
          type="button"
          class="fr-req"
          onClick={() => void open_site(siteBase, '/cabinet#friends')}
        >
          <span class="fr-req-n tabular">{data.incoming}</span>
          {data.incoming === 1 ? 'новая заявка в друзья' : 'новые заявки в друзья'}
          <span aria-hidden="true">→</span>
        </button>
      )}
      {body}
    </section>
  );
}
