// The first tab: the selected server large, with the one action that fits its state (or the
// download bar while its pack is being installed), the game's log, the news, the friends and
// the settlement.
import { useEffect, useState } from 'preact/hooks';
import type { ServerRow } from '../bridge';
import { ActionButton, type ServerHandlers } from '../game/action_button';
import { DownloadBar } from '../game/download_bar';
import type { ProgressEntry } from '../game/download_bar_model';
import { GameLogView } from '../game/game_log_view';
import { NoServersNotice, ServersFailedNotice } from '../game/server_notices';
import { action_rule, home_state_text, type RunningServer } from '../game/server_rules';
import { StatusPill } from '../game/status_pill';
import { rescan_island_thumbnails } from '../islands';
import { error_text } from '../lib/errors';
import { invoke_reported } from '../lib/invoke_reported';
import { IslandSlot, Orbs, Sky } from '../lib/scene';
import { AlertBox, LoadingLine } from '../lib/status';
import { TabPanel } from '../lib/tab_panel';
import { FriendsBox } from '../social/friends_box';
import { read_news, type NewsItem } from '../social/news';
import { NewsPanel } from '../social/news_panel';
import { SettlementBox } from '../social/settlement_box';

export function HomeScreen({
  hidden,
  loaded,
  server,
  progress,
  paused,
  running,
  runningServer,
  error,
  serversError,
  siteBase,
  log,
  onReload,
  onShowServers,
  ...handlers
}: {
  hidden: boolean;
  loaded: boolean;
  server: ServerRow | null;
  progress: ProgressEntry | undefined;
  paused: boolean;
  running: boolean;
  runningServer: RunningServer | null;
  error: string;
  serversError: string;
  siteBase: string;
  // The last game's lines when that game was this server's.
  log: { lines: readonly string[]; version: number } | null;
  onReload: () => void;
  onShowServers: () => void;
} & ServerHandlers) {
  const [news, setNews] = useState<NewsItem[] | null>(null);
  const [newsError, setNewsError] = useState('');

  const load_news = () => {
    setNewsError('');
    invoke_reported('news', { kind: 'news' }).then(
      (reply) => setNews(read_news(reply)),
      (rejection) => setNewsError(error_text(rejection)),
    );
  };
  useEffect(load_news, []);

  // The news thumbnails are drawn at their size once the screen shows.
  useEffect(() => {
    if (hidden) return;
    const frame = requestAnimationFrame(() => rescan_island_thumbnails());
    return () => cancelAnimationFrame(frame);
  }, [hidden, news]);

  const panel = (cls: string, children: preact.ComponentChildren) => (
    <TabPanel tab="home" class={cls} hidden={hidden}>
      {children}
    </TabPanel>
  );

  if (!server) {
    let notice;
    if (serversError) {
      notice = <ServersFailedNotice error={serversError} onReload={onReload} />;
    } else if (loaded) {
      notice = <NoServersNotice onReload={onReload} />;
    } else {
      notice = <LoadingLine label="Загружаем серверы…" extra="center" />;
    }
    return panel('l-home l-home-empty', notice);
  }

  const id = server.id;
  const action = action_rule(server, running, runningServer);
  const joinable = action.kind === 'play' && !action.disabled;

  return panel(
    'l-home',
    <>
      <div class="l-feature" data-state={server.state}>
        <Sky />
        <Orbs />
        <IslandSlot />
        <div class="fc">
          <StatusPill server={server} />
          <h2 class="fc-title" translate={false}>
            {server.name}
          </h2>
          <p class="fc-state" data-home-state>
            {home_state_text(server, runningServer)}
          </p>
          {server.state === 'updating' ? (
            <DownloadBar
              progress={progress}
              paused={paused}
              name={server.name}
              onPause={() => handlers.onPause(id)}
              onResume={() => handlers.onResume(id)}
              onCancel={() => handlers.onCancel(id)}
            />
          ) : (
            <div class="l-play">
              <ActionButton
                id={id}
                action={action}
                onPlay={handlers.onPlay}
                onUpdate={handlers.onUpdate}
                class="btn btn-sun themed btn-play"
                data-home-play
              />
              <button type="button" class="btn btn-ghost" onClick={onShowServers}>
                Выбрать другой сервер
              </button>
            </div>
          )}
        </div>
      </div>
      <div class="l-news-wrap">
        {error && <AlertBox>{error}</AlertBox>}
        {serversError && (
          <AlertBox onRetry={onReload}>Статус серверов не обновился: {serversError}</AlertBox>
        )}
        {log && log.lines.length > 0 && <GameLogView lines={log.lines} version={log.version} />}
        <NewsPanel news={news} error={newsError} siteBase={siteBase} onRetry={load_news} />
      </div>
      <aside class="l-aside" aria-label="Друзья и поселение">
        <FriendsBox
          siteBase={siteBase}
          join={joinable ? { id, name: server.name, onPlay: () => handlers.onPlay(id) } : null}
        />
        <SettlementBox server={id} visible={!hidden} siteBase={siteBase} />
      </aside>
    </>,
  );
}
