import { FLAG_LOADERS, type FlagLoader } from './flagPictures';

// A flag code: two letters a to z after trimming, lower-cased; anything else has no flag.
export function normalizeFlagCode(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const code = value.trim().toLowerCase();
  return /^[a-z]{2}$/.test(code) ? code : null;
}

export type LoadFlagImage = (value: unknown) => Promise<string | null>;

// Each picture module is loaded once per page life. Codes without a picture are remembered
// too; a module that failed to load is not, so the next use tries again.
export function createFlagImageLoader(lookup: (code: string) => FlagLoader | undefined): LoadFlagImage {
  const cache = new Map<string, string | null>();
  return async (value) => {
    const code = normalizeFlagCode(value);
    if (code === null) return null;
    const cached = cache.get(code);
    if (cached !== undefined) return cached;
    const loader = lookup(code);
    if (!loader) {
      cache.set(code, null);
      return null;
    }
    let address: unknown;
    try {
      address = (await loader()).default;
    } catch {
      return null;
    }
    if (typeof address !== 'string' || address === '') return null;
    cache.set(code, address);
    return address;
  };
}

export const loadFlagImage: LoadFlagImage = createFlagImageLoader((code) =>
  Object.hasOwn(FLAG_LOADERS, code) ? FLAG_LOADERS[code] : undefined,
);

// Starts loading the picture of `code` and hands the outcome to `onSettled` unless the returned
// cancel ran first: a result for a code that is no longer shown is dropped.
export function watchFlagImage(
  code: string | null,
  onSettled: (address: string | null) => void,
  load: LoadFlagImage = loadFlagImage,
): () => void {
  let live = true;
  if (code === null) {
    onSettled(null);
  } else {
    void load(code).then((address) => {
      if (live) onSettled(address);
    });
  }
  return () => {
    live = false;
  };
}
