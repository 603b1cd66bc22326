#!/usr/bin/env node
// Writes src/flags/countryNameCodes.ts, the country-name table of the node search.
//
//   node tools/generate-country-names.mjs
//
// Each code gets its common short name from Node's Intl.DisplayNames in Chinese, English and
// Russian (English and Russian lower-cased); the rows below replace those names where a country
// is known by aliases or has no name in a language. The output is committed, so the page never
// follows the ICU data of the machine that builds it.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const CODES = `AD AE AF AG AI AL AM AO AQ AR AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BM BN BO BR BS BT BW
BY BZ CA CD CF CG CH CI CK CL CM CN CO CR CU CV CW CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ
FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN GQ GR GT GU GW GY HK HN HR HT HU ID IE IL IM IN IQ IR IS
IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH
MK ML MM MN MO MS MT MU MV MX MY MZ NA NC NE NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PN PR PS
PT PW PY QA RE RO RS RU RW SA SB SC SD SE SG SI SK SL SM SN SO SR ST SV SY SZ TC TD TG TH TJ TK TL TM
TN TO TR TT TV TW TZ UA UG US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW`.split(/\s+/);

// code: [Chinese, English, Russian]; "-" for a language without a name, ";" between aliases.
const OVERRIDES = {
  AE: ['阿联酋; 迪拜', 'uae; united arab emirates', 'оаэ'],
  AI: ['安圭拉', 'anguilla', '-'],
  AU: ['澳大利亚; 澳洲', 'australia', 'австралия'],
  BA: ['波黑; 波斯尼亚和黑塞哥维那', 'bosnia and herzegovina', 'босния и герцеговина'],
  BD: ['孟加拉; 孟加拉国', 'bangladesh', 'бангладеш'],
  BM: ['百慕大; 百慕大群岛', 'bermuda', '-'],
  CA: ['加拿大; 加', 'canada', 'канада'],
  CD: ['刚果（金）; 刚果民主共和国', 'democratic republic of the congo', 'д р конго'],
  CF: ['中非; 中非共和国', 'central african republic', 'центральноафриканская республика'],
  CG: ['刚果; 刚果共和国', 'republic of the congo', 'конго'],
  CI: ['科特迪瓦; 象牙海岸', "cote d'ivoire; cote d’ivoire; ivory coast", "кот-д'ивуар"],
  CN: ['中国; 中国大陆; 大陆', '-', '-'],
  CW: ['库拉索', 'curacao; curaçao', 'курасао'],
  CZ: ['捷克', 'czechia; czech republic', 'чехия'],
  DE: ['德国; 德', 'germany', 'германия'],
  DO: ['多米尼加; 多米尼加共和国', 'dominican republic', 'доминиканская республика'],
  ES: ['西班牙; 西', 'spain', 'испания'],
  FK: ['福克兰群岛; 马尔维纳斯群岛', 'falkland islands', 'фолклендские острова'],
  FR: ['法国; 法', 'france', 'франция'],
  GB: ['英国; 英', 'uk; united kingdom; britain', 'великобритания'],
  HK: ['香港; 港', '-', '-'],
  ID: ['印度尼西亚; 印尼', 'indonesia', 'индонезия'],
  IT: ['意大利; 意', 'italy', 'италия'],
  JP: ['日本; 日', 'japan', 'япония'],
  KG: ['吉尔吉斯斯坦; 吉尔吉斯', 'kyrgyzstan; kyrgyz', 'киргизия; кыргызстан'],
  KP: ['朝鲜; 北朝鲜', 'north korea; korea, north', 'кндр; северная корея'],
  KR: ['韩国; 韩; 南韩', 'korea; south korea', 'корея'],
  KY: ['开曼群岛', 'cayman islands', '-'],
  KZ: ['哈萨克斯坦; 哈萨克', 'kazakhstan; kazakh', 'казахстан'],
  LA: ['老挝; 寮国', 'laos', 'лаос'],
  MK: ['北马其顿', 'macedonia; north macedonia', 'северная македония'],
  MM: ['缅甸', 'myanmar; burma', 'мьянма; бирма'],
  MN: ['蒙古; 外蒙古', 'mongolia', 'монголия'],
  MO: ['澳门; 澳', '-', '-'],
  MS: ['蒙特塞拉特', 'montserrat', '-'],
  MY: ['马来西亚; 马来', 'malaysia', 'малайзия'],
  NZ: ['新西兰; 纽西兰', 'new zealand', 'новая зеландия'],
  PH: ['菲律宾; 菲', 'philippines', 'филиппины'],
  RU: ['俄罗斯; 俄', 'russia', 'россия'],
  SA: ['沙特; 沙特阿拉伯', 'saudi arabia', 'саудовская аравия'],
  SG: ['新加坡; 新; 狮城', 'singapore', 'сингапур'],
  SZ: ['斯威士兰; 斯瓦蒂尼', 'eswatini; swaziland', 'свазиленд'],
  TH: ['泰国; 泰', 'thailand', 'таиланд'],
  TJ: ['塔吉克斯坦', 'tajikistan; tajik', 'таджикистан'],
  TL: ['东帝汶', 'timor-leste; east timor', 'тимор-лесте'],
  TM: ['土库曼斯坦', 'turkmenistan; turkmen', 'туркменистан'],
  TW: ['台湾; 台', '-', '-'],
  US: ['美国; 美; 美利坚', 'usa; united states; united states of america', 'америка; сша'],
  UZ: ['乌兹别克斯坦; 乌兹别克', 'uzbekistan', 'узбекистан'],
  VA: ['梵蒂冈; 梵蒂冈城', 'vatican', 'ватикан'],
  VG: ['英属维京群岛', 'british virgin islands', '-'],
  VI: ['美属维京群岛', 'u.s. virgin islands', '-'],
};

const LANGUAGES = ['zh', 'en', 'ru'];

function fail(message) {
  console.error(`generate-country-names: ${message}`);
  process.exit(1);
}

function namesOf(code, index) {
  const override = OVERRIDES[code];
  if (override) {
    const cell = override[index];
    return cell === '-' ? [] : cell.split(';').map((name) => name.trim());
  }
  const language = LANGUAGES[index];
  const name = new Intl.DisplayNames([language], { type: 'region', fallback: 'none' }).of(code);
  if (!name || name === code) fail(`no ${language} name for ${code}`);
  return [language === 'zh' ? name : name.toLocaleLowerCase(language)];
}

for (const code of Object.keys(OVERRIDES)) {
  if (!CODES.includes(code)) fail(`alias row ${code} is not a table code`);
}
if (new Set(CODES).size !== CODES.length) fail('a code is listed twice');

const tables = LANGUAGES.map((_, index) => {
  const entries = [];
  for (const code of CODES) {
    for (const name of namesOf(code, index)) entries.push([name, code]);
  }
  return entries;
});

const seen = new Map();
for (const entries of tables) {
  for (const [name, code] of entries) {
    if (seen.has(name)) fail(`"${name}" names both ${seen.get(name)} and ${code}`);
    seen.set(name, code);
  }
}

const lines = [
  '// Generated by tools/generate-country-names.mjs. Do not edit.',
  '// Country name (lower case) -> ISO 3166-1 alpha-2 code: the Chinese, English and Russian tables',
  '// in that order.',
  'export const COUNTRY_NAME_CODES: Readonly<Record<string, string>> = Object.freeze({',
];
for (const entries of tables) {
  for (const [name, code] of entries) lines.push(`  ${JSON.stringify(name)}: '${code}',`);
}
lines.push('});', '');

const out = path.join(path.dirname(fileURLToPath(import.meta.url)), '../src/flags/countryNameCodes.ts');
writeFileSync(out, lines.join('\n'));
console.log(
  `generate-country-names: ${CODES.length} codes, ${tables.map((t) => t.length).join(', ')} names -> ${out}`,
);
