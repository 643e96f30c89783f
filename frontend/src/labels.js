// Accessible names for controls that show only an icon and have no catalogue entry.
// The catalogue's keys are fixed; these stay English until it grows a place for them.
export const LABELS = Object.freeze({
  minimise: 'Minimise',
  community: 'Join the Orlith community',
  website: 'Norvane Studios website',
  maker: 'Norvane Studios',
  pauseNews: 'Pause news',
  playNews: 'Play news',
  news: 'News',
  profile: 'Profile',
  timeLeft: 'Time left',
  slide: (n) => `Go to slide ${n}`,
})
