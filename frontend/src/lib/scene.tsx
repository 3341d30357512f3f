// The decorative sky with its sun and moon, and the slot whose two canvases the island renderer
// finds by their attributes and draws.
export function Sky() {
  return (
    <div class="psky" aria-hidden="true">
      <div class="stars-bg" />
    </div>
  );
}

export function Orbs() {
  return (
    <>
      <div class="orb sun" aria-hidden="true" />
      <div class="orb moon" aria-hidden="true" />
    </>
  );
}

export function IslandSlot() {
  return (
    <div class="isle-slot lscene" aria-hidden="true">
      <canvas class="isle" width={640} height={360} data-world="tfg" data-scene="industrial" />
      <canvas class="isle" width={640} height={360} data-world="rpg" data-scene="arcane" />
    </div>
  );
}
