// The four tabs, in order: the order also sets the direction of the switch animation and of the
// arrow keys.
export type TabId = 'home' | 'servers' | 'settings' | 'mods';

export const TABS: ReadonlyArray<{ id: TabId; label: string; icon: string }> = [
  { id: 'home', label: 'Главная', icon: 'M3 0h1v1h1v1h1v1h1v1H6v3H4V5H3v2H1V4H0V3h1V2h1V1h1z' },
  { id: 'servers', label: 'Серверы', icon: 'M0 0h7v3H0zm0 4h7v3H0z' },
  {
    id: 'settings',
    label: 'Настройки',
    icon: 'M3 0h1v1h1v1h1v1h1v1H6v1H5v1H4v1H3V6H2V5H1V4H0V3h1V2h1V1h1zm0 2v3h1V2z',
  },
  { id: 'mods', label: 'Моды', icon: 'M1 1h2V0h1v1h2v2H5v1h1v2H1V4h1V3H1z' },
];

export function tab_index(id: TabId): number {
  return TABS.findIndex((tab) => tab.id === id);
}

// The tab a key press inside the rail leads to, or null for other keys. Arrows wrap round.
export function tab_for_key(current: TabId, key: string): TabId | null {
  const at = tab_index(current);
  const count = TABS.length;
  switch (key) {
    case 'ArrowDown':
    case 'ArrowRight':
      return TABS[(at + 1) % count].id;
    case 'ArrowUp':
    case 'ArrowLeft':
      return TABS[(at - 1 + count) % count].id;
    case 'Home':
      return TABS[0].id;
    case 'End':
      return TABS[count - 1].id;
    default:
      return null;
  }
}

export function icon_mask(path: string): string {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 7 7" shape-rendering="crispEdges"><path d="${path}"/></svg>`;
  return `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
}
