export type SubmitButtonProps = {
  className: string;
  submitting: boolean;
  label: string;
  submittingLabel: string;
};

export function SubmitButton({ className, submitting, label, submittingLabel }: SubmitButtonProps) {
  return (
    <button type="submit" className={className} disabled={submitting}>
      {submitting ? (
        <>
          <span className="loading-spinner" aria-hidden="true" />
          <span className="sr-only">{submittingLabel}</span>
        </>
      ) : (
        label
      )}
    </button>
  );
}
