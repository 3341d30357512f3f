// How one island is placed and drawn on its canvas.

import type { SceneName } from './scenes';
import type { PaletteName } from './shading';

export interface ViewOptions {
  scene: SceneName;
  seed?: number;
  pal?: PaletteName;
  /** "#rrggbb" or none */
  haze?: string | null;
  hazeAmt?: number;
  /** share of the canvas the island may fill */
  fit?: number;
  /** vertical placement of the island in the free space */
  anchorY?: number;
  /** share of the height kept free at the top */
  padTop?: number;
  dprCap?: number;
  smokeScale?: number;
  /** draw the effects */
  fx?: boolean;
}

export type ViewSettings = Required<ViewOptions>;

export const DEFAULTS: Omit<ViewSettings, 'scene'> = {
  seed: 1,
  pal: 'dusk',
  haze: null,
  hazeAmt: 0,
  fit: 0.9,
  anchorY: 0.5,
  padTop: 0,
  dprCap: 1.75,
  smokeScale: 1,
  fx: true,
};
