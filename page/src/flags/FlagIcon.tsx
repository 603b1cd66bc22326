import { useEffect, useState } from 'react';
import { normalizeFlagCode, watchFlagImage } from './flagImage';

export type FlagIconProps = {
  countryCode?: unknown;
  className?: string;
  imageClassName?: string;
  fallbackClassName?: string;
};

// The flag of a country code, or a plain tile while it loads and when there is none.
export function FlagIcon({ countryCode, className, imageClassName, fallbackClassName }: FlagIconProps) {
  const code = normalizeFlagCode(countryCode);
  const [shown, setShown] = useState<{ code: string | null; address: string | null }>({
    code: null,
    address: null,
  });

  useEffect(() => watchFlagImage(code, (address) => setShown({ code, address })), [code]);

  // A picture shown for an earlier code is never shown for this one.
  const address = shown.code === code ? shown.address : null;
  return (
    <span className={className} aria-hidden="true">
      {address ? (
        <img className={imageClassName} src={address} alt="" loading="lazy" decoding="async" />
      ) : (
        <span className={fallbackClassName} />
      )}
    </span>
  );
}
