// Demo harness for looking at the islands in a real engine; never part of the page's bundle.
// ?world=rpg starts in the night world; ?switch=MS switches the world MS milliseconds after load.
import { install_island_renderer } from '../index';

const params = new URLSearchParams(location.search);
document.documentElement.setAttribute('data-server', params.get('world') === 'rpg' ? 'rpg' : 'tfg');
install_island_renderer();

const mods = document.getElementById('mods');
for (let p = 0; p < 6; p++) {
  const c = document.createElement('canvas');
  c.className = 'mod-ic';
  c.dataset.modic = String(p);
  mods?.append(c);
}

const after = Number(params.get('switch'));
if (after > 0) {
  addEventListener('load', () =>
    setTimeout(() => {
      const now = document.documentElement.getAttribute('data-server');
      document.documentElement.setAttribute('data-server', now === 'rpg' ? 'tfg' : 'rpg');
    }, after),
  );
}
