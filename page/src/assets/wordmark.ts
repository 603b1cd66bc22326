// The product's wordmark, 1200 by 325 units: the letters (one even-odd path, so the counters of
// A and O stay open), the green mark and its half-white highlight. The two variants differ only
// in the letters' fill.
const LETTERS =
  'M330 85H450V117H406V245H374V117H330Z' +
  'M460 245L512 85H548L600 245H566L555 210H505L494 245ZM515 178H545L530 134Z' +
  'M610 85H642V213H710V245H610Z' +
  'M720 165A75 80 0 1 0 870 165A75 80 0 1 0 720 165ZM752 165A43 48 0 1 0 838 165A43 48 0 1 0 752 165Z' +
  'M880 245V85H916L955 170L994 85H1030V245H998V150L968 215H942L912 150V245Z' +
  'M1040 245L1092 85H1128L1180 245H1146L1135 210H1085L1074 245ZM1095 178H1125L1110 134Z';
const MARK = 'M25 162A130 130 0 1 0 285 162A130 130 0 1 0 25 162Z';
const HIGHLIGHT = 'M60 150A100 100 0 0 1 168 55A118 118 0 0 0 60 150Z';

export type WordmarkTheme = 'light' | 'dark';

function wordmarkSvg(letterFill: string): string {
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1200 325" width="1200" height="325">' +
    `<path fill="${letterFill}" fill-rule="evenodd" d="${LETTERS}"/>` +
    `<path fill="#009C58" d="${MARK}"/>` +
    `<path fill="#FFFFFF" fill-opacity="0.5" d="${HIGHLIGHT}"/>` +
    '</svg>'
  );
}

function dataUrl(svg: string): string {
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

export const WORDMARK: Readonly<Record<WordmarkTheme, string>> = {
  light: dataUrl(wordmarkSvg('#888888')),
  dark: dataUrl(wordmarkSvg('#FFFFFF')),
};
