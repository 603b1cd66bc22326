// Every symbol the page draws, by icon font face. The build subsets each face to exactly these
// glyphs and writes one class per name, so a name missing here draws nothing.
export const ICON_FACES = {
  solid: [
    'hashtag', 'plane-up', 'chart-simple', 'circle-nodes', 'magnifying-glass', 'user', 'check',
    'xmark', 'power-off', 'signal', 'gear', 'clock', 'download', 'lock', 'circle-half-stroke',
    'pen-to-square', 'chevron-left', 'circle-question', 'circle-info', 'arrow-up', 'arrow-down',
    'minus', 'circle-exclamation', 'fire', 'eye', 'eye-slash', 'triangle-exclamation',
    'cart-shopping', 'key', 'upload', 'globe', 'flask', 'square', 'caret-left', 'envelope', 'bolt',
    'lightbulb', 'spinner', 'rocket', 'ticket', 'sun', 'moon', 'language', 'clock-rotate-left',
    'chart-line', 'server', 'user-plus', 'window-restore', 'rotate-left', 'rotate',
    'right-from-bracket', 'desktop', 'location-dot', 'shield-halved', 'box-open',
    'hand-holding-dollar', 'route', 'user-shield', 'frog', 'money-check-dollar', 'palette', 'robot',
    'wallet', 'earth-asia', 'brain', 'car-side', 'location-crosshairs', 'gauge', 'gauge-high',
    'rectangle-ad', 'ghost', 'network-wired', 'toilet-paper',
  ],
  // The outline check is the refresh success mark.
  regular: ['circle-check'],
  brands: ['discord'],
} as const;

export type IconFace = keyof typeof ICON_FACES;
export type IconName = (typeof ICON_FACES)[IconFace][number];

const FACE_OF_NAME: ReadonlyMap<string, IconFace> = new Map(
  (Object.keys(ICON_FACES) as IconFace[]).flatMap((face) =>
    ICON_FACES[face].map((name) => [name, face] as const),
  ),
);

export function iconFaceOf(name: string): IconFace | undefined {
  return FACE_OF_NAME.get(name);
}
