import { describe, expect, it } from 'vitest';
import { prettify_mod_name, read_mods, screenshot_date } from './mod_names';

describe('prettify_mod_name', () => {
  it.each([
    ['create-1.20.1-0.5.1.jar', 'Create'],
    ['ftb-ultimine-forge-1.20.1.jar', 'Ftb Ultimine'],
    ['ae2-forge-15.0.jar', 'AE2'],
    ['jei-1.20.1-forge-15.2.0.27.jar', 'JEI'],
    ['journeymap-1.20.1-5.9.18-forge', 'JourneyMap'],
    ['Xaeros_Minimap_23.9.7_Forge_1.20', "Xaero's Minimap"],
    ['XaerosWorldMap_1.37.8_Forge_1.20', "Xaero's World Map"],
    ['zern-core-1.4.0', 'ZERN Core'],
    ['oculus-mc1.20.1-1.6.9', 'Oculus'],
    ['sodium-extra+v0.5.1', 'Sodium Extra'],
    ['embeddium-0.2.10+mc1.20.1', 'Embeddium'],
    ['mod-all', 'MOD'],
    ['appleskin-forge-mc1.20.1-2.5.1', 'Appleskin'],
    ['1.20.1-only-version', '1.20.1-only-version'],
    ['-leading', '-leading'],
    ['ещё-мод-1.0', 'Ещё Мод'],
    ['МОД.JAR', 'МОД'],
    ['', ''],
    ['toString', 'ToString'],
  ])('%j → %j', (name, title) => {
    expect(prettify_mod_name(name)).toBe(title);
  });
});

describe('screenshot_date', () => {
  it('captions a game screenshot with its local date and time', () => {
    const caption = screenshot_date('/home/p/Мои игры/ZERN/instances/tfg/screenshots/2024-03-05_14.07.33.png');
    expect(caption).toMatch(/^5 марта/);
    expect(caption).toMatch(/14:07/);
    expect(caption).not.toMatch(/33/);
  });

  it.each([
    ['/data/screenshots/shot.png', 'shot.png'],
    ['C:\\Games\\screenshots\\снимок 1.png', 'снимок 1.png'],
    ['/data/screenshots/2024-13-45_14.07.33.png', '2024-13-45_14.07.33.png'],
    ['/data/screenshots/2024-02-30_10.00.00.png', '2024-02-30_10.00.00.png'],
    ['no-folder.png', 'no-folder.png'],
  ])('%j is captioned with its name', (path, caption) => {
    expect(screenshot_date(path)).toBe(caption);
  });
});

describe('mods at the boundary', () => {
  it('keeps entries with a path and fills what is missing', () => {
    expect(
      read_mods([
        { path: 'mods/a.jar', name: 'a', size: 10, optional: true, enabled: false },
        { path: 'mods/b-1.0.jar' },
        { name: 'no path' },
        null,
      ]),
    ).toEqual([
      { path: 'mods/a.jar', name: 'a', size: 10, optional: true, enabled: false },
      { path: 'mods/b-1.0.jar', name: 'b-1.0', size: 0, optional: false, enabled: true },
    ]);
    expect(read_mods({ mods: [] })).toEqual([]);
  });
});
