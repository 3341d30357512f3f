// The vertical tab list with the player block under it.
import type { User } from '../bridge';
import { SkinHead } from '../social/skin_head';
import { icon_mask, tab_for_key, TABS, type TabId } from './tabs';

export function TabRail({
  current,
  user,
  onSwitch,
  onSignOut,
}: {
  current: TabId;
  user: User;
  // Returns whether the tab changed now (a pending settings save may hold it back).
  onSwitch: (target: TabId) => boolean;
  onSignOut: () => void;
}) {
  const onKeyDown = (event: KeyboardEvent) => {
    const target = tab_for_key(current, event.key);
    if (!target) return;
    event.preventDefault();
    if (onSwitch(target)) document.getElementById(`t-${target}`)?.focus();
  };
  return (
    <nav class="lw-side" aria-label="Меню лаунчера">
      <div class="lw-tabs" role="tablist" aria-orientation="vertical">
        {TABS.map((tab) => {
          const selected = tab.id === current;
          return (
            <button
              key={tab.id}
              type="button"
              id={`t-${tab.id}`}
              role="tab"
              aria-label={tab.label}
              title={tab.label}
              aria-selected={selected}
              aria-controls={`p-${tab.id}`}
              tabIndex={selected ? 0 : -1}
              onClick={() => onSwitch(tab.id)}
              onKeyDown={onKeyDown}
            >
              <span
                class="ico"
                aria-hidden="true"
                style={{ maskImage: icon_mask(tab.icon), WebkitMaskImage: icon_mask(tab.icon) }}
              />
            </button>
          );
        })}
      </div>
      <div class="sp" />
      <div class="me">
        <SkinHead uuid={user.uuid} size={40} className="me-head" />
        <span class="me-name" title={user.nickname}>
          {user.nickname}
        </span>
        <button type="button" class="me-out linkbtn" onClick={onSignOut}>
          Выйти
        </button>
      </div>
    </nav>
  );
}
