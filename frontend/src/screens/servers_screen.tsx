// The second tab: every server of the network as a card with its island, status, players, ping,
// game version and pack state, and the actions for its pack.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ServerRow } from '../bridge';
import { ActionButton, type ServerHandlers } from '../game/action_button';
import { DownloadBar } from '../game/download_bar';
import type { ProgressEntry } from '../game/download_bar_model';
import { NoServersNotice, ServersFailedNotice } from '../game/server_notices';
import { action_rule, pack_line_text, type RunningServer } from '../game/server_rules';
import { StatusPill } from '../game/status_pill';
import { AlertBox } from '../lib/status';
import { TabPanel } from '../lib/tab_panel';

// A list with many new servers is drawn a screenful first and the rest in the next moments, so
// that the screen answers at once; servers already on screen stay drawn.
export const FIRST_CARDS = 12;
const MORE_CARDS = 24;

function ServerCard({
  server,
  progress,
  paused,
  running,
  runningServer,
  selected,
  onSelect,
  onPlay,
  onUpdate,
  onPause,
  onResume,
  onCancel,
}: {
  server: ServerRow;
  progress: ProgressEntry | undefined;
  paused: boolean;
  running: boolean;
  runningServer: RunningServer | null;
  selected: boolean;
  onSelect: (id: string) => void;
} & ServerHandlers) {
  const { id, state } = server;
  const action = action_rule(server, running, runningServer);
  const dash = (value: number | null) => (value === null ? '—' : String(value));
  return (
    <article
      class={selected ? 'l-card sel' : 'l-card'}
      data-pack={id}
      data-state={state}
      aria-labelledby={`srv-${id}`}
    >
      <div class="art">
        <canvas width={320} height={200} data-mini={id} aria-hidden="true" />
        {selected && <span class="sel-badge">На главной</span>}
      </div>
      <div class="top">
        <b id={`srv-${id}`} translate={false}>
          {server.name}
        </b>
        <StatusPill server={server} />
      </div>
      {state !== 'soon' && (
        <div class="facts">
          <span>
            Игроки{' '}
            <b class="tabular">
              {dash(server.online)}/{dash(server.max)}
            </b>
          </span>
          <span>
            Пинг <b class="tabular">{server.ping_ms === null ? '—' : `${server.ping_ms} мс`}</b>
          </span>
          <span>
            Minecraft <b>{server.mc_version}</b>
          </span>
        </div>
      )}
      <p class="pack" data-pack-state={state}>
        <span
          class={state === 'missing' || state === 'soon' ? 'pk-dot miss' : 'pk-dot'}
          aria-hidden="true"
        />
        <span data-pack-text>{pack_line_text(server)}</span>
      </p>
      {state === 'updating' ? (
        <DownloadBar
          progress={progress}
          paused={paused}
          name={server.name}
          onPause={() => onPause(id)}
          onResume={() => onResume(id)}
          onCancel={() => onCancel(id)}
        />
      ) : (
        <div class="card-btns">
          <ActionButton
            id={id}
            action={action}
            onPlay={onPlay}
            onUpdate={onUpdate}
            class="btn btn-sun themed"
            data-primary
            data-play={action.kind === 'play' ? '' : undefined}
            data-update={action.kind === 'update' ? '' : undefined}
            aria-describedby={action.reason ? `why-${id}` : undefined}
          />
          {state !== 'soon' && (
            <button
              type="button"
              class="btn btn-ghost"
              aria-pressed={selected}
              disabled={selected}
              onClick={() => onSelect(id)}
            >
              {selected ? 'Выбран' : 'Выбрать'}
            </button>
          )}
        </div>
      )}
      {action.reason && state !== 'updating' && (
        <p class="hint" id={`why-${id}`} data-why>
          {action.reason}
        </p>
      )}
    </article>
  );
}

export function ServersScreen({
  hidden,
  servers,
  selectedId,
  progress,
  paused,
  running,
  runningServer,
  error,
  onReload,
  onSelect,
  ...handlers
}: {
  hidden: boolean;
  servers: ServerRow[] | null;
  selectedId: string | null;
  progress: Record<string, ProgressEntry>;
  paused: Record<string, boolean>;
  running: string | null;
  runningServer: RunningServer | null;
  error: string;
  onReload: () => void;
  onSelect: (id: string) => void;
} & ServerHandlers) {
  const drawn = useRef(new Set<string>());
  const limit = useRef<{ list: ServerRow[] | null; count: number }>({ list: null, count: 0 });
  const [, grow] = useState(0);
  if (servers && limit.current.list !== servers) {
    let known = 0;
    while (known < servers.length && drawn.current.has(servers[known].id)) known += 1;
    limit.current = { list: servers, count: Math.max(FIRST_CARDS, known) };
  }
  const shown = servers?.slice(0, limit.current.count) ?? null;
  const complete = servers !== null && shown !== null && shown.length === servers.length;

  // The page's own timing: a new list's first cards, and then all of them, are in the
  // document.
  const marked = useRef<{ first: ServerRow[] | null; all: ServerRow[] | null }>({
    first: null,
    all: null,
  });
  useLayoutEffect(() => {
    if (!servers || !shown) return;
    drawn.current = new Set(shown.map((row) => row.id));
    if (marked.current.first !== servers) performance.mark('zern:servers-rendered');
    if (complete && marked.current.all !== servers) performance.mark('zern:servers-complete');
    marked.current = { first: servers, all: complete ? servers : marked.current.all };
  });

  useEffect(() => {
    if (complete || !servers) return;
    const timer = setTimeout(() => {
      limit.current.count += MORE_CARDS;
      grow((n) => n + 1);
    }, 0);
    return () => clearTimeout(timer);
  });

  let body;
  if (servers === null) {
    body = error ? (
      <ServersFailedNotice error={error} onReload={onReload} />
    ) : (
      <div class="l-srv" role="status" aria-busy="true" aria-label="Загружаем серверы…">
        <div class="l-card skel" />
        <div class="l-card skel" />
      </div>
    );
  } else if (shown === null || shown.length === 0) {
    body = <NoServersNotice onReload={onReload} />;
  } else {
    body = (
      <div class="l-srv">
        {shown.map((server) => (
          <ServerCard
            key={server.id}
            server={server}
            progress={progress[server.id]}
            paused={paused[server.id] ?? false}
            running={running === server.id}
            runningServer={runningServer}
            selected={server.id === selectedId}
            onSelect={onSelect}
            {...handlers}
          />
        ))}
      </div>
    );
  }

  return (
    <TabPanel tab="servers" class="l-servers" hidden={hidden}>
      <div class="page-head">
        <div>
          <h2 class="page-title">Серверы</h2>
          <p class="muted">
            Выбранный сервер открывается на главной. Сборка ставится и обновляется прямо здесь.
          </p>
        </div>
      </div>
      {error && servers !== null && <AlertBox onRetry={onReload}>{error}</AlertBox>}
      {body}
    </TabPanel>
  );
}
