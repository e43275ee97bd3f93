// The contact tree views and the recipient picker arrive here.
