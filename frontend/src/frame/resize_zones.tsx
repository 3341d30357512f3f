// Eight invisible zones along the edges that resize the frameless window.
import { currentWindow, type ResizeDirection } from '../bridge';

const ZONES: ReadonlyArray<[string, ResizeDirection]> = [
  ['rz-n', 'North'],
  ['rz-s', 'South'],
  ['rz-w', 'West'],
  ['rz-e', 'East'],
  ['rz-nw', 'NorthWest'],
  ['rz-ne', 'NorthEast'],
  ['rz-sw', 'SouthWest'],
  ['rz-se', 'SouthEast'],
];

export function ResizeZones() {
  return (
    <div class="rz-layer" aria-hidden="true">
      {ZONES.map(([zone, direction]) => (
        <div
          key={zone}
          class={`rz ${zone}`}
          onPointerDown={(event) => {
            event.preventDefault();
            currentWindow.startResizeDragging(direction).catch(() => {});
          }}
        />
      ))}
    </div>
  );
}
