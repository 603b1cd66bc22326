import { describe, expect, it, vi } from 'vitest';
import {
  createFlagImageLoader,
  loadFlagImage,
  normalizeFlagCode,
  watchFlagImage,
} from '../../src/flags/flagImage';
import { FLAG_LOADERS, type FlagLoader } from '../../src/flags/flagPictures';

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('normalizeFlagCode', () => {
  const cases: Array<[unknown, string | null]> = [
    ['GB', 'gb'],
    [' gb ', 'gb'],
    ['gb', 'gb'],
    // Only the node list reads UK as GB; here it is just a code without a picture.
    ['UK', 'uk'],
    ['GBR', null],
    ['Japan', null],
    ['g', null],
    ['g1', null],
    ['ñe', null],
    ['', null],
    ['  ', null],
    [undefined, null],
    [null, null],
    [12, null],
  ];

  it.each(cases)('%j gives %j', (value, expected) => {
    expect(normalizeFlagCode(value)).toBe(expected);
  });
});

describe('loadFlagImage', () => {
  it('loads a picture module once and answers later calls from the cache', async () => {
    const loader = vi.fn<FlagLoader>(async () => ({ default: 'data:image/svg+xml,gb' }));
    const load = createFlagImageLoader((code) => (code === 'gb' ? loader : undefined));
    expect(await load(' GB ')).toBe('data:image/svg+xml,gb');
    expect(await load('gb')).toBe('data:image/svg+xml,gb');
    expect(loader).toHaveBeenCalledTimes(1);
  });

  it('remembers a code without a picture and never looks it up again', async () => {
    const lookup = vi.fn((_code: string): FlagLoader | undefined => undefined);
    const load = createFlagImageLoader(lookup);
    expect(await load('UK')).toBeNull();
    expect(await load('uk')).toBeNull();
    expect(lookup).toHaveBeenCalledTimes(1);
    // A value that is no code never reaches the table.
    expect(await load('GBR')).toBeNull();
    expect(lookup).toHaveBeenCalledTimes(1);
  });

  it('caches nothing for a module that failed to load, so the next use tries again', async () => {
    const loader = vi
      .fn<FlagLoader>()
      .mockRejectedValueOnce(new Error('network'))
      .mockResolvedValueOnce({ default: './es-AbCd1234.svg' });
    const load = createFlagImageLoader(() => loader);
    expect(await load('es')).toBeNull();
    expect(await load('es')).toBe('./es-AbCd1234.svg');
    expect(await load('es')).toBe('./es-AbCd1234.svg');
    expect(loader).toHaveBeenCalledTimes(2);
  });

  it('lets two simultaneous first uses both load, then holds one entry', async () => {
    const loader = vi.fn<FlagLoader>(async () => ({ default: 'data:fr' }));
    const load = createFlagImageLoader(() => loader);
    expect(await Promise.all([load('fr'), load('FR')])).toEqual(['data:fr', 'data:fr']);
    await load('fr');
    expect(loader).toHaveBeenCalledTimes(2);
  });

  it('finds the pictures of the page table and nothing for UK', async () => {
    expect(Object.keys(FLAG_LOADERS)).toHaveLength(257);
    expect(Object.keys(FLAG_LOADERS).every((code) => /^[a-z]{2}$/.test(code))).toBe(true);
    // Small pictures come inlined, larger ones as the address of their file.
    expect(await loadFlagImage('GB')).toMatch(/flag-icons-gb|\/gb\.svg$/);
    expect(await loadFlagImage('es')).toMatch(/flag-icons-es|\/es\.svg$/);
    expect(await loadFlagImage('UK')).toBeNull();
    // Names of the object's prototype are no codes.
    expect(await loadFlagImage('__proto__')).toBeNull();
  });
});

describe('watchFlagImage', () => {
  it('drops the result of a code that was replaced before it settled', async () => {
    const pending = new Map([
      ['es', deferred<string | null>()],
      ['fr', deferred<string | null>()],
    ]);
    const load = (code: unknown) => pending.get(code as string)!.promise;
    const shown: Array<string | null> = [];
    const stopEs = watchFlagImage('es', (address) => shown.push(address), load);
    stopEs();
    const stopFr = watchFlagImage('fr', (address) => shown.push(address), load);
    pending.get('fr')!.resolve('data:fr');
    pending.get('es')!.resolve('data:es');
    await Promise.resolve();
    await Promise.resolve();
    expect(shown).toEqual(['data:fr']);
    stopFr();
  });

  it('hands over nothing once stopped, and "no picture" at once for no code', async () => {
    const settle = deferred<string | null>();
    const shown: Array<string | null> = [];
    watchFlagImage('de', (address) => shown.push(address), () => settle.promise)();
    settle.resolve('data:de');
    await settle.promise;
    expect(shown).toEqual([]);
    watchFlagImage(null, (address) => shown.push(address), () => settle.promise);
    expect(shown).toEqual([null]);
  });
});
