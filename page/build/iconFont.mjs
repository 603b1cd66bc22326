// Vite plugin: the page's icon font. Each Font Awesome Free face is subset to the glyphs the
// page uses; the solid face becomes a page file, the two one-glyph faces data URLs, and the
// style sheet "virtual:icon-font.css" holds their font faces and one rule per glyph class.
// A name the installed Font Awesome lacks in its face fails the build.
import { createRequire } from 'node:module';
import { mkdir, readFile, rename, writeFile } from 'node:fs/promises';
import path from 'node:path';
import subsetFont from 'subset-font';
import { fontCodePoints } from './fontCmap.mjs';

const require = createRequire(import.meta.url);
const PACKAGE = '@fortawesome/fontawesome-free';
const MODULE_ID = 'virtual:icon-font.css';

// Our own family names: the subset is a modified font, and the original family name is reserved.
const FACES = {
  solid: { file: 'fa-solid-900.woff2', family: 'Taloma Icons', weight: 900 },
  regular: { file: 'fa-regular-400.woff2', family: 'Taloma Icons', weight: 400 },
  brands: { file: 'fa-brands-400.woff2', family: 'Taloma Brands', weight: 400 },
};
// Kept as a page file; the other faces are small enough to ride inside the style sheet.
const FILE_FACE = 'solid';

function codePointsOf(faces, metadata, version) {
  const out = {};
  for (const [face, names] of Object.entries(faces)) {
    if (!FACES[face]) throw new Error(`icon font: unknown face "${face}"`);
    out[face] = names.map((name) => {
      const entry = metadata[name];
      const styles = entry?.familyStylesByLicense?.free ?? [];
      if (!styles.some((s) => s.family === 'classic' && s.style === face)) {
        throw new Error(`icon font: Font Awesome Free ${version} has no ${face} glyph "${name}"`);
      }
      return { name, codePoint: Number.parseInt(entry.unicode, 16) };
    });
  }
  return out;
}

async function subsetFace(face, glyphs, webfonts) {
  const original = await readFile(path.join(webfonts, FACES[face].file));
  const wanted = glyphs.map((g) => g.codePoint);
  const subset = await subsetFont(original, String.fromCodePoint(...wanted), { targetFormat: 'woff2' });
  const held = await fontCodePoints(subset);
  const expected = [...wanted].sort((a, b) => a - b);
  if (held.join() !== expected.join()) {
    throw new Error(`icon font: the ${face} subset holds ${held.length} glyphs, expected ${expected.length}`);
  }
  return subset;
}

function cssText(subsets, glyphs) {
  const lines = [
    '/* Icon font: Font Awesome Free (fonts SIL OFL 1.1, icons CC BY 4.0), subset at build time. */',
  ];
  for (const [face, { family, weight, file }] of Object.entries(FACES)) {
    if (!subsets[face]) continue;
    const src =
      face === FILE_FACE
        ? `url("./${file}")`
        : `url("data:font/woff2;base64,${subsets[face].toString('base64')}")`;
    lines.push(
      '@font-face {',
      `  font-family: "${family}";`,
      '  font-style: normal;',
      `  font-weight: ${weight};`,
      '  font-display: block;',
      `  src: ${src} format("woff2");`,
      '}',
    );
  }
  const faceClasses = Object.keys(FACES).map((face) => `.fa-${face}`);
  lines.push(
    `${faceClasses.join(',\n')} {`,
    '  display: inline-block;',
    '  width: 1.25em;',
    '  font-style: normal;',
    '  font-variant: normal;',
    '  font-synthesis: none;',
    '  line-height: 1;',
    '  text-align: center;',
    '  text-rendering: auto;',
    '  -webkit-font-smoothing: antialiased;',
    '}',
  );
  for (const [face, { family, weight }] of Object.entries(FACES)) {
    lines.push(`.fa-${face} {`, `  font-family: "${family}";`, `  font-weight: ${weight};`, '}');
  }
  lines.push(
    `${faceClasses.map((c) => `${c}::before`).join(',\n')} {`,
    '  content: var(--fa);',
    '}',
    '.fa-spin {',
    '  animation: fa-spin 2s linear infinite;',
    '}',
    '@keyframes fa-spin {',
    '  from {',
    '    transform: rotate(0deg);',
    '  }',
    '  to {',
    '    transform: rotate(360deg);',
    '  }',
    '}',
  );
  const seen = new Set();
  for (const list of Object.values(glyphs)) {
    for (const { name, codePoint } of list) {
      if (seen.has(name)) continue;
      seen.add(name);
      lines.push(`.fa-${name} {`, `  --fa: "\\${codePoint.toString(16)}";`, '}');
    }
  }
  return `${lines.join('\n')}\n`;
}

// Two builds of one tree may run at once; each file appears whole.
async function writeWhole(file, data) {
  const partial = `${file}.${process.pid}.tmp`;
  await writeFile(partial, data);
  await rename(partial, file);
}

export async function buildIconFont(faces, outDir) {
  const root = path.dirname(require.resolve(`${PACKAGE}/package.json`));
  const { version } = JSON.parse(await readFile(path.join(root, 'package.json'), 'utf8'));
  const metadata = JSON.parse(await readFile(path.join(root, 'metadata/icon-families.json'), 'utf8'));
  const glyphs = codePointsOf(faces, metadata, version);
  const subsets = {};
  for (const [face, list] of Object.entries(glyphs)) {
    subsets[face] = await subsetFace(face, list, path.join(root, 'webfonts'));
  }
  await mkdir(outDir, { recursive: true });
  if (subsets[FILE_FACE]) await writeWhole(path.join(outDir, FACES[FILE_FACE].file), subsets[FILE_FACE]);
  const cssPath = path.join(outDir, 'icon-font.css');
  await writeWhole(cssPath, cssText(subsets, glyphs));
  return cssPath;
}

/**
 * @param {{ faces: Record<string, readonly string[]>, outDir: string }} options
 * @returns {import('vite').Plugin}
 */
export function iconFont({ faces, outDir }) {
  let cssPath;
  return {
    name: 'taloma-icon-font',
    apply: 'build',
    async buildStart() {
      cssPath = await buildIconFont(faces, outDir);
    },
    resolveId(id) {
      return id === MODULE_ID ? cssPath : undefined;
    },
  };
}
