import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative, Rejection } from '../test/fake_native';
import { FriendsBox, FRIENDS_POLL_MS } from './friends_box';
import { NewsPanel } from './news_panel';
import { read_news } from './news';
import { SettlementBox } from './settlement_box';
import { FALLBACK_SKIN, SkinHead } from './skin_head';

// Effects of a render outside an event run after the next frame, which the fake clock brings
// at the latest 100 ms on.
const settle = () => vi.advanceTimersByTimeAsync(100);
let native: FakeNative;
beforeEach(() => {
  vi.useFakeTimers();
  native = new FakeNative();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const friend = (nickname: string, state: string, server_id: string | null = null) => ({
  user_id: nickname,
  nickname,
  uuid: '',
  presence: { state, server_id, server_name: server_id ? 'TerraFirmaGreg' : null },
});

describe('news panel', () => {
  const items = (n: number) =>
    read_news(
      Array.from({ length: n }, (_, i) => ({
        slug: `s${i}`,
        title: i === 1 ? '<img src=x onerror="window.__pwned=1">' : `Новость ${i}`,
        published_at: i === 0 ? '2026-03-05T12:00:00Z' : 'никогда',
        kind: i === 2 ? 'changelog' : 'news',
        server_tag: i === 0 ? 'RPG' : null,
      })),
    );

  it('shows three cards of five, titles as text, a date only where it parses', () => {
    render(<NewsPanel news={items(5)} error="" siteBase="https://zern.net/" onRetry={() => {}} />);
    expect(document.querySelectorAll('.l-news article')).toHaveLength(3);
    expect([...document.querySelectorAll('.news-title')].map((t) => t.textContent)).toEqual([
      'Новость 0',
      '<img src=x onerror="window.__pwned=1">',
      'Новость 2',
    ]);
    expect(document.querySelector('.l-news img')).toBeNull();
    expect([...document.querySelectorAll('.news-date')].map((d) => d.textContent)).toEqual(['5 марта']);
    const canvas = document.querySelector('.l-news canvas')!;
    expect([canvas.getAttribute('data-thumb'), canvas.getAttribute('data-kind'), canvas.getAttribute('data-scene')]).toEqual(['613', 'rpg', 'shard']);
    expect(document.querySelectorAll('canvas[data-scene=house]')).toHaveLength(1);
    expect(document.querySelector('.l-news a')?.getAttribute('href')).toBe('https://zern.net/news/s0');
  });

  it.each<[string, unknown, string, string | null]>([
    ['empty', [], '', 'Новостей пока нет — следи за анонсами в Discord.'],
    ['failed with nothing shown', null, 'Нет сети', 'Новости не загрузились.'],
    ['loading', null, '', null],
  ])('%s', (_name, news, error, hint) => {
    const onRetry = vi.fn();
    render(<NewsPanel news={news as never} error={error} siteBase="https://zern.net" onRetry={onRetry} />);
    expect(document.querySelector('.box-state .hint')?.textContent ?? null).toBe(hint);
    if (hint === null) expect(document.querySelectorAll('.news-card.skel')).toHaveLength(3);
    if (error) {
      fireEvent.click(screen.getByText('Повторить'));
      expect(onRetry).toHaveBeenCalled();
    }
  });

  it('opens a site link in the desktop\'s browser, not in the window', () => {
    render(<NewsPanel news={items(1)} error="" siteBase="https://zern.net" onRetry={() => {}} />);
    const link = screen.getByText('Все новости →');
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(native.named('plugin:opener|open_url')[0].args).toEqual({ url: 'https://zern.net/news' });
  });
});

describe('friends box', () => {
  it('orders, counts who is online, offers requests and joins only where it can', async () => {
    native.on('friends', () => ({
      friends: [friend('b', 'offline'), friend('a', 'ingame', 'tfg'), friend('c', 'launcher'), friend('d', 'ingame', 'rpg')],
      incoming: [{}],
    }));
    const onPlay = vi.fn();
    render(<FriendsBox siteBase="https://zern.net" join={{ id: 'tfg', name: 'TerraFirmaGreg', onPlay }} />);
    await settle();
    expect([...document.querySelectorAll('.fr-main b')].map((b) => b.textContent)).toEqual(['a', 'd', 'c', 'b']);
    expect(document.querySelector('.panel-head small')?.textContent).toBe('3 в сети');
    expect(document.querySelector('.fr-req')?.textContent).toBe('1новая заявка в друзья→');
    const join = screen.getAllByText('Зайти');
    expect(join).toHaveLength(1);
    expect(join[0].getAttribute('aria-label')).toBe('Зайти к a на TerraFirmaGreg');
    fireEvent.click(join[0]);
    expect(onPlay).toHaveBeenCalled();
    expect(document.querySelector('.fr-row.off b')?.textContent).toBe('b');
  });

  it('offers no join when the selected server cannot be played', async () => {
    native.on('friends', () => ({ friends: [friend('a', 'ingame', 'tfg')], incoming: [{}, {}] }));
    render(<FriendsBox siteBase="https://zern.net" join={null} />);
    await settle();
    expect(screen.queryByText('Зайти')).toBeNull();
    expect(document.querySelector('.fr-req')?.textContent).toBe('2новые заявки в друзья→');
  });

  it('keeps the last list when a reload fails and polls every minute', async () => {
    native.on('friends', () => ({ friends: [], incoming: [] }));
    render(<FriendsBox siteBase="https://zern.net" join={null} />);
    await vi.advanceTimersByTimeAsync(50);
    expect(screen.getByText(/Пока никого/)).toBeTruthy();
    native.on('friends', () => new Rejection('Нужно войти заново'));
    await vi.advanceTimersByTimeAsync(FRIENDS_POLL_MS);
    expect(native.named('friends')).toHaveLength(2);
    expect(screen.getByText(/Пока никого/)).toBeTruthy();
    expect(screen.queryByText('Не удалось загрузить друзей.')).toBeNull();
  });

  it('shows the error with a retry when it has nothing to show', async () => {
    native.on('friends', () => new Rejection('Нет сети'));
    render(<FriendsBox siteBase="https://zern.net" join={null} />);
    await settle();
    expect(screen.getByText('Не удалось загрузить друзей.')).toBeTruthy();
    native.on('friends', () => ({ friends: [friend('a', 'dnd')], incoming: [] }));
    fireEvent.click(screen.getByText('Повторить'));
    await settle();
    expect(document.querySelector('.fr-main small')?.textContent).toBe('не беспокоить');
  });
});

describe('settlement box', () => {
  const settlement = {
    id: 'north/1',
    name: '<b>Гавань</b>',
    banner: { charge: 13 },
    viewer_role: 'mayor',
    member_count: 3,
    level: 4,
    progress: { score: 10, need: 5, next_need: 20, level_progress: 0.25 },
    allies: [{ name: 'A' }, { name: 'B' }, { name: 'C' }],
    votes: [{ title: 'Стена', closes_at: 'никогда' }],
  };

  it('builds everything from elements, the name as text', async () => {
    native.on('my_settlement', () => ({ settlement }));
    render(<SettlementBox server="tfg" visible={true} siteBase="https://zern.net" />);
    await settle();
    expect(document.querySelector('.lc-name b')?.textContent).toBe('<b>Гавань</b>');
    expect(document.querySelector('.lc-name small')?.textContent).toBe('Мэр · 3 жителя');
    expect(document.querySelector('svg.banner')?.getAttribute('aria-label')).toBe('Герб <b>Гавань</b>');
    expect(document.querySelectorAll('svg.banner rect').length).toBeGreaterThan(150);
    expect(document.querySelectorAll('.ally')).toHaveLength(2);
    expect(document.querySelector('.lc-allies .muted')?.textContent).toBe('+1');
    expect(document.querySelector('.lc-vote')?.textContent).toBe('Идёт голосование «Стена»');
    const bar = document.querySelector('.l-city [role=progressbar]')!;
    expect([bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-label')]).toEqual(['25', 'Прогресс до 5 уровня']);
    expect(screen.getByText('Открыть на сайте →').getAttribute('href')).toBe('https://zern.net/settlement/north%2F1');
  });

  it('drops a reply for a server that is no longer selected, or after the screen hid', async () => {
    const replies = native.deferred('my_settlement');
    const { rerender } = render(<SettlementBox server="tfg" visible={true} siteBase="" />);
    rerender(<SettlementBox server="rpg" visible={true} siteBase="" />);
    replies[1].resolve({ settlement: null });
    await settle();
    replies[0].resolve({ settlement });
    await settle();
    expect(screen.getByText(/Ты пока не состоишь в поселении/)).toBeTruthy();

    rerender(<SettlementBox server="rpg" visible={false} siteBase="" />);
    rerender(<SettlementBox server="rpg" visible={true} siteBase="" />);
    rerender(<SettlementBox server="rpg" visible={false} siteBase="" />);
    replies[2].resolve({ settlement });
    await settle();
    expect(document.querySelector('.lc-top')).toBeNull();
    expect(native.named('my_settlement').map((c) => c.args.server)).toEqual(['tfg', 'rpg', 'rpg']);
  });

  it('shows no allies as "нет", and a failure with a retry', async () => {
    native.on('my_settlement', () => new Rejection('Нужно войти заново'));
    render(<SettlementBox server="tfg" visible={true} siteBase="" />);
    await settle();
    expect(screen.getByText('Не удалось загрузить поселение.')).toBeTruthy();
    native.on('my_settlement', () => ({ settlement: { ...settlement, allies: [], votes: [] } }));
    fireEvent.click(screen.getByText('Повторить'));
    await settle();
    expect(document.querySelector('.lc-list b')?.textContent).toBe('нет');
    expect(document.querySelector('.lc-vote')).toBeNull();
  });
});

describe('skin head', () => {
  const PNG = 'data:image/png;base64,iVBORw0KGgo=';

  it('draws the default head, then the skin over it once known', async () => {
    native.on('skin', () => PNG);
    render(<SkinHead uuid="aaaa-1" size={40} title="Steve" />);
    const head = document.querySelector('.head') as HTMLElement;
    expect(head.style.backgroundImage.split('url(').length - 1).toBe(2);
    await settle();
    expect(head.style.backgroundImage).toContain(PNG);
    expect(head.style.backgroundImage).toContain(FALLBACK_SKIN);
    expect(head.style.backgroundPosition).toBe('-200px -40px, -40px -40px, -200px -40px, -40px -40px');
    expect(head.style.backgroundSize.startsWith('320px auto')).toBe(true);
    expect(head.style.borderRadius).toBe('7px');
    expect(head.getAttribute('role')).toBe('img');
    expect(native.named('launcher_log')).toHaveLength(0);
  });

  it('keeps the default head when the lookup fails, and is hidden without a title', async () => {
    native.on('skin', () => new Rejection('Неверный UUID'));
    render(<SkinHead uuid="bbbb-2" />);
    await settle();
    const head = document.querySelector('.head') as HTMLElement;
    expect(head.style.backgroundImage.split('url(').length - 1).toBe(2);
    expect(head.getAttribute('aria-hidden')).toBe('true');
    expect(head.style.borderRadius).toBe('4px');
    // The skin command is called directly: nothing is logged or reported.
    expect(native.named('launcher_log')).toHaveLength(0);
    expect(native.named('auto_report')).toHaveLength(0);
  });
});
